// With -x -d: each job's command file as the user wrote it.
#ifndef COMMANDS_VDQ_JCF_DISPLAY_H
#define COMMANDS_VDQ_JCF_DISPLAY_H

class Job;

// The banner and the whole text, or message 14 #3 when the job came
// without its file.
void DisplayUsersJCF(Job* job);

#endif
