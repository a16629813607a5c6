// Writes the wire fuzzer's seeds of the data model's records into a
// folder: a job with two steps, its steps, nodes, tasks and credential, a
// machine, a query answer of two jobs as the record reader sees it, and
// one request record of each family. Each file is the fuzzer's input: the
// mode byte (see wire_fuzz.cc), then the bytes as the library encodes
// them. Run by hand when the data model changes:
//   build/tests/fuzz/seed_maker tests/fuzz/seeds
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixed_job_file.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/node.h"
#include "vdapi/model/task.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task_types.h"
#include "vdapi/model/types.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/parse/jcf_read.h"
#include "vdapi/parse/jcf_steps.h"
#include "vdapi/parse/job_file.h"

namespace {

// The mode byte: reader 0 (one element by type code) or 3 (records), and
// the index of the route word in the fuzzer's table.
enum Word { kNoWord = 0, kJobQueue = 1, kMachineWord = 2, kQueryAnswer = 3 };
const int kWordValues[] = {0, vd::kRouteJobQueue, 0x23000007, vd::kRouteQueryAnswer};

std::string g_folder;

void writeSeed(const std::string& name, int mode, const std::vector<char>& bytes) {
  std::string path = g_folder + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    exit(1);
  }
  unsigned char m = static_cast<unsigned char>(mode);
  fwrite(&m, 1, 1, f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::vector<char> encode(Element* e, Word word) {
  datum unused{nullptr, 0};
  VdBufferStream s(&unused);
  s.setRouteWord(kWordValues[word]);
  if (!s.route(e)) {
    fprintf(stderr, "cannot encode a %s\n", e->type_name());
    exit(1);
  }
  return s.bytes();
}

void seedElement(const std::string& name, Element* e, Word word) { writeSeed(name, word << 2, encode(e, word)); }

// One record-marked record holding `payload`.
std::vector<char> record(const std::vector<char>& payload) {
  std::vector<char> out(4);
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(payload.size()));
  memcpy(out.data(), &mark, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Job* parseJob(const char* text) {
  char name[] = "/tmp/seed_maker_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text))) exit(1);
  close(fd);
  Job* job = nullptr;
  VdError* err = nullptr;
  std::vector<std::string> notes;
  int rc = vd_test::parseFixedJobFile(name, "/tmp", "/home/fuzz", &job, &err, &notes);
  unlink(name);
  if (rc != 0 || !job) {
    fprintf(stderr, "the seed job does not parse\n");
    exit(1);
  }
  return job;
}

const char kTwoSteps[] =
    "# @ job_name = seed\n"
    "# @ step_name = first\n"
    "# @ executable = /bin/true\n"
    "# @ class = short\n"
    "# @ environment = HOME=/home/fuzz; LANG=C\n"
    "# @ wall_clock_limit = 600, 500\n"
    "# @ queue\n"
    "# @ step_name = second\n"
    "# @ dependency = first == 0\n"
    "# @ executable = /bin/false\n"
    "# @ job_type = parallel\n"
    "# @ node = 2\n"
    "# @ tasks_per_node = 2\n"
    "# @ queue\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  g_folder = argv[1];
  vd::installJobTypes();
  vd::installMachineTypes();
  vd::installTaskTypes();

  Job* job = parseJob(kTwoSteps);
  job->setNumber(7);
  job->setScheddHost("node1.seed.example");
  seedElement("job_two_steps", job, kJobQueue);
  seedElement("job_query_answer", job, kQueryAnswer);
  UiLink<JobStep>* cursor = nullptr;
  JobStep* step = job->firstStep(cursor);
  if (step) {
    seedElement("step", step, kJobQueue);
    seedElement("step_list", &job->stepList(), kJobQueue);
    seedElement("step_vars", &step->stepVars(), kJobQueue);
    JobStep* second = job->nextStep(cursor);
    UiLink<Node>* at = nullptr;
    Node* node = second ? second->nodes().list().next(at) : nullptr;
    if (node) {
      seedElement("node", node, kJobQueue);
      UiLink<Task>* task_at = nullptr;
      if (Task* task = node->tasks().list().next(task_at)) seedElement("task", task, kJobQueue);
    }
  }
  Credential owner;
  owner.setIdentity("fuzz", 5001, "staff", 500);
  seedElement("credential", &owner, kJobQueue);

  // A query answer: two jobs in one record, closed by the ending integer.
  std::vector<char> answer = encode(job, kQueryAnswer);
  std::vector<char> again = encode(job, kQueryAnswer);
  answer.insert(answer.end(), again.begin(), again.end());
  Element* end = Element::allocate_int(vd::kEndingInteger);
  std::vector<char> closing = encode(end, kQueryAnswer);
  end->deallocate();
  answer.insert(answer.end(), closing.begin(), closing.end());
  writeSeed("query_answer_records", 3 | (kQueryAnswer << 2), record(answer));

  Element* machine = vd::createElement(kTypeMachine);
  if (!machine) {
    fprintf(stderr, "no machine class\n");
    return 1;
  }
  seedElement("machine", machine, kMachineWord);
  vd::freeElement(machine);

  const struct {
    const char* name;
    int type;
  } kRequests[] = {
      {"request_cancel", kTypeCancelParms},   {"request_hold", kTypeHoldParms},
      {"request_priority", kTypePrioParms},   {"request_query", kTypeQueryParms},
      {"request_ckpt", kTypeCkptParms},       {"request_modify", kTypeModifyParms},
      {"request_ctl", kTypeCtlParms},         {"request_reservation", kTypeMakeReservationParms},
      {"request_favoruser", kTypeFavoruserParms}, {"request_favorjob", kTypeFavorjobParms},
      {"request_bind", kTypeBindParms},
  };
  for (const auto& r : kRequests) {
    Element* e = vd::createElement(r.type);
    if (!e) {
      fprintf(stderr, "no class for request type %d\n", r.type);
      return 1;
    }
    seedElement(r.name, e, kNoWord);
    vd::freeElement(e);
  }
  delete job;
  return 0;
}
