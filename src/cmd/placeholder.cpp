// module cmd
