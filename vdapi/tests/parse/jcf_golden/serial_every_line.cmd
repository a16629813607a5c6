#!/bin/ksh
# @ job_name = nightly
# @ cluster_list = east
# @ job_type = serial
# @ executable = /bin/date
# @ arguments = -u
# @ input = /dev/null
# @ output = out.$(jobid).$(stepid)
# @ error = err.$(jobid)
# @ cluster_output_file = /home/ann/result,/scratch/result
# @ cluster_input_file = /home/ann/data,/scratch/data
# @ cluster_input_file = 
# @ initialdir = /tmp
# @ notify_user = ann@example.org
# @ startdate = 12/31/2030 23:59
# @ user_priority = 50
# @ image_size = 1024
# @ class = long
# @ hold = user
# @ account_no = 42
# @ environment = COPY_ALL;TERM=vt100
# @ env_copy = all
# @ shell = /bin/ksh
# @ group = chem
# @ step_name = first
# @ number = 2
# @ comment = made by the builder
# @ notification = complete
# @ checkpoint = interval
# @ restart_from_ckpt = yes
# @ restart = yes
# @ restart_on_same_nodes = no
# @ requirements =  (Arch == "x86_64") && (OpSys == "Linux") && (Disk >= 1024) && (Memory >= 512) && (Machine == {"a" "b"} ) && (Feature == "gpu") && (Pool == 1) && (VD_Version >= "3.2") && (Connectivity >= 0.5) && ((LargePageMemory >= 0) || (TotalMemory >= 1))
# @ preferences = (Memory >= 1024) && (VD_Version == "3.2")
# @ Cpu_Limit = 1:00:00,30:00
# @ Core_Limit = unlimited
# @ Data_Limit = 1gb,512mb
# @ File_Limit = 2gb
# @ Stack_Limit = 8mb
# @ Rss_Limit = 1gb
# @ job_cpu_limit = 2:00:00
# @ wall_clock_limit = 3:00:00,2:30:00
# @ node_usage = not_shared
# @ resources = ConsumableCpus(1) ConsumableMemory(256 mb)
# @ ckpt_file = first.ckpt
# @ ckpt_dir = /ckpt
# @ ckpt_execute_dir = /ckpt/exec
# @ ckpt_time_limit = 10:00
# @ large_page = Y
# @ bulkxfer = yes
# @ rset = rset_mcm_affinity
# @ mcm_affinity_options = mcm_mem_req mcm_sni_none mcm_accumulate
# @ queue


echo "hello"
