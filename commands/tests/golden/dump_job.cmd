# A job of three steps for the dump: a parallel step with a network and
# limits above 2^32, a serial step without flags (restart = no carries on
# to the third step), and a step with an environment of its own. It names
# no job, class, shell or notify user: the dump shows their defaults.
# @ step_name = par
# @ job_type = parallel
# @ executable = /bin/true
# @ arguments = one two
# @ node = 2
# @ tasks_per_node = 2
# @ network.MPI = sn_all,not_shared,US,high,instances=2
# @ data_limit = 4294967301,4294967300
# @ wall_clock_limit = 4294967301
# @ environment = A=1;B=2
# @ queue
# @ step_name = plain
# @ job_type = serial
# @ executable = /bin/true
# @ restart = no
# @ queue
# @ step_name = third
# @ executable = /bin/true
# @ comment = last step
# @ environment = C=3
# @ queue
