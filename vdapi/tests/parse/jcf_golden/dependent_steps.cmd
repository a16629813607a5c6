#!/bin/ksh
# @ job_name = chain
# @ job_type = serial
# @ executable = /bin/prep
# @ step_name = prep
# @ number = 2
# @ notification = always
# @ checkpoint = no
# @ restart = no
# @ queue

# @ job_type = serial
# @ executable = /bin/post
# @ step_name = post
# @ dependency = (prep == 0) && (prep.1 != CC_REMOVED)
# @ notification = error
# @ checkpoint = yes
# @ ckpt_file = post.ckpt
# @ queue

# @ job_type = serial
# @ step_name = report
# @ dependency = post >= 0 || post == CC_NOTRUN
# @ notification = never
# @ checkpoint = no
# @ queue

# @ step_name = last
# @ notification = start
# @ checkpoint = no
# @ queue


echo chain
