#!/bin/ksh
# @ startdate = 12/31/2030
# @ queue

# @ startdate = 10:30
# @ queue

# @ startdate = 01/02/31 08:15:30
# @ large_page = M
# @ queue

