// module client
