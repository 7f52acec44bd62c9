// module updater
