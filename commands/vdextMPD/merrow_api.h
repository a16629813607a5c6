// The calls vdextMPD makes into the cluster-technology client libraries
// (resource monitoring, "libtq_mc.so", and cluster utilities,
// "libtq_cu.so"), and the records they exchange. The program looks each
// function up by name with dlsym; the test stand-in implements them.
// Every call returns 0 on success, else an error code; the error behind a
// failed mc_ call is read with cu_get_error_1.
#ifndef COMMANDS_VDEXTMPD_MERROW_API_H
#define COMMANDS_VDEXTMPD_MERROW_API_H

extern "C" {

// The active cluster: its ID at byte 0, its name at byte 64, each a
// NUL-terminated text. The name "IW" is an independent workstation.
struct cu_cluster_info_t {
  char id[64];
  char name[64];
};

// Session scopes.
enum { MC_SCOPE_LOCAL_NODE = 1, MC_SCOPE_PEER_DOMAIN = 256 };

typedef struct mc_session* mc_session_t;

// One attribute of a resource: a text (`text` non-null) or a number.
struct mc_attribute_t {
  const char* name;
  const char* text;  // null for a number
  long long number;
};

// One resource of a query's answer.
struct mc_response_t {
  int error_code;             // other than 0 in the first: the data are in error
  const char* error_message;  // with error_code; may be null
  unsigned attribute_count;
  const mc_attribute_t* attributes;
};

typedef struct cu_error* cu_error_t;

// Fills `info`.
int cu_get_cluster_info_1(cu_cluster_info_t* info);
// Starts a session on `host` (null: this one) as `user` (null: the
// caller) with `scope`; `*session` until mc_end_session_1.
int mc_start_session_2(const char* host, const char* user, int scope, mc_session_t* session);
// The resources of `class_name` that `selection` (null: all) selects,
// each with the `name_count` attributes named: `*count` responses in
// `*responses`, released with mc_free_response_1.
int mc_query_p_select_bp_1(mc_session_t session, mc_response_t** responses, unsigned* count, const char* class_name,
                           const char* selection, const char** attribute_names, unsigned name_count);
int mc_free_response_1(mc_response_t* responses);
int mc_end_session_1(mc_session_t session);
// The error of the last failed call, released with cu_rel_error_1; its
// text, released with cu_rel_errmsg_1.
int cu_get_error_1(cu_error_t* error);
int cu_rel_error_1(cu_error_t error);
int cu_get_errmsg_1(cu_error_t error, char** message);
int cu_rel_errmsg_1(char* message);

}  // extern "C"

#endif
