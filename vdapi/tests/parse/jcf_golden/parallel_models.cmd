#!/bin/ksh
# @ job_type = parallel
# @ node = 2,4
# @ tasks_per_node = 8
# @ network.MPI = css0,shared,US,high,instances=2,rcxtblocks=4
# @ network.TOVA = sn_all,Not_Shared,IP
# @ queue

# @ job_type = parallel
# @ node = 2
# @ total_tasks = 8
# @ network.MPI_TOVA = css0,,,,instances=2
# @ queue

# @ job_type = parallel
# @ blocking = 4
# @ total_tasks = 16
# @ network.MPI = css0,,US,,instances=2
# @ queue

# @ job_type = parallel
# @ blocking = unlimited
# @ total_tasks = 16
# @ network.MPI = css0,,US,Low
# @ queue

# @ job_type = parallel
# @ task_geometry = {(0,3) (1,2) (4)}
# @ network.MPI = css0,,US
# @ queue

# @ job_type = parallel
# @ node = ,4
# @ network.MPI = css0,not_shared
# @ queue

# @ job_type = parallel
# @ network.MPI = css0,,,,instances=max
# @ queue

