// module output
