// module json
