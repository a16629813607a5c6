// The diagnostic listing of a submitted job (vdsubmit -P): the job, its
// credential, environments and step list, and per step its adapter
// requirements, variables, nodes, tasks and task variables. Written
// straight to standard output (std::cout, kept in step with stdio), not
// through the printers, so -q does not hide it. Each function returns 0.
#ifndef COMMANDS_VDSUBMIT_JOB_DUMP_H
#define COMMANDS_VDSUBMIT_JOB_DUMP_H

class AdapterReq;
class Credential;
class Job;
class Node;
class Step;
class StepList;
class StepVars;
class Task;
class TaskVars;

// Binds the default printer to the catalogue under "vdparse" first.
int print_job(Job* job);
int print_credential(Credential* credential);
int print_environment(Job* job);
int print_steplist(StepList* steps);
int print_step(Step* step);
int print_stepvars(StepVars* vars);
int print_node(Node* node);
int print_task(Task* task);
int print_taskvars(TaskVars* vars);
int print_adapter_requirements(const AdapterReq* req);

#endif
