#!/bin/ksh
# @ queue


