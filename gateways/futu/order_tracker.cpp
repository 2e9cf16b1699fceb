namespace brokerlink {}
