// module cli
