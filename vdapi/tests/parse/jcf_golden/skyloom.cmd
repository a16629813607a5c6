#!/bin/ksh
# @ job_type = Skyloom
# @ executable = /bin/sim
# @ sk_shape = 8x8x16
# @ sk_rotate = false
# @ sk_connection = torus
# @ sk_node_mode = CO
# @ queue

# @ job_type = Skyloom
# @ sk_size = 512
# @ sk_connection = prefer_torus
# @ sk_node_mode = VN
# @ queue

# @ job_type = Skyloom
# @ sk_partition = R00-M0
# @ sk_node_mode = CO
# @ large_page = N
# @ queue

