// The diagnostic listing of a job (vdsubmit -P, vddbconvert -d and -D):
// the job, its credential, environments and step list, and per step its
// adapter requirements, variables, nodes, tasks and task variables.
// Written straight to the stream given (std::cout or std::cerr, kept in
// step with stdio), not through the printers, so -q does not hide it.
// Each function returns 0.
#ifndef COMMANDS_SUPPORT_JOB_DUMP_H
#define COMMANDS_SUPPORT_JOB_DUMP_H

#include <iosfwd>

class AdapterReq;
class Credential;
class Job;
class Node;
class Step;
class StepList;
class StepVars;
class Task;
class TaskVars;

int print_job(Job* job, std::ostream& os);
int print_credential(Credential* credential, std::ostream& os);
int print_environment(Job* job, std::ostream& os);
int print_steplist(StepList* steps, std::ostream& os);
int print_step(Step* step, std::ostream& os);
int print_stepvars(StepVars* vars, std::ostream& os);
int print_node(Node* node, std::ostream& os);
int print_task(Task* task, std::ostream& os);
int print_taskvars(TaskVars* vars, std::ostream& os);
int print_adapter_requirements(const AdapterReq* req, std::ostream& os);

#endif
