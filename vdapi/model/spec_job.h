// Attribute numbers of jobs, steps and their variables.
#ifndef VDAPI_MODEL_SPEC_JOB_H
#define VDAPI_MODEL_SPEC_JOB_H

#endif
