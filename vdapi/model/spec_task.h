// Attribute numbers of nodes, tasks, adapters, statuses and credentials.
#ifndef VDAPI_MODEL_SPEC_TASK_H
#define VDAPI_MODEL_SPEC_TASK_H

#endif
