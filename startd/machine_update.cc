/*
 * Translates one snapshot of inputs into the machine record for the central manager, and finds the
 * network an address belongs to. buildMachineRecord() copies the readings with unit changes, then
 * derives run classes and resource use from the same list of live steps, so the counts and the
 * step ids listed agree. It reads nothing from the system itself; subnetOf() does, by listing the
 * interfaces.
 */
#include "startd/machine_update.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "vdapi/model/machine_resources.h"
#include "vdapi/model/vd_machine.h"

namespace startd {

namespace {

// The resource-set type the machine reports (vd::rsetTypeName).
constexpr int kRsetNone = 3;

// Lookups use lower-case names but the report shows the configured spelling; a name without a
// recorded spelling is reported in lower case.
std::string written(const std::map<std::string, std::string>& names, const std::string& lower) {
  auto it = names.find(lower);
  return it == names.end() ? lower : it->second;
}

VdRunclass* runClass(const std::string& name, int slots, bool drained) {
  auto* rc = new VdRunclass();
  rc->name() = string(name.c_str());
  rc->setSlots(slots);
  rc->setFlags(drained ? VdRunclass::kDraining : 0);
  return rc;
}

}  // namespace

VdMachine* buildMachineRecord(const UpdateInputs& in) {
  const MachineReadings& r = in.readings;
  auto* m = new VdMachine(string(in.name.c_str()));
  m->set_startd_state(string(in.state.c_str()));
  m->set_startd_enteredstate(in.enteredState);
  m->set_startd_running(static_cast<int>(in.live.size()));
  m->set_load_average(r.load1);
  m->set_keyboard_idle(in.keyboardIdle);
  m->set_architecture(string(r.arch.c_str()));
  m->set_opsys(string("Linux"));
  m->set_swap_space(r.virtualMemoryKb());
  // KB to whole MB, rounding down: 16384000 KB becomes 16000.
  m->set_real_memory(r.memTotalKb / 1024);
  // Adds before dividing, so memory and swap lose one remainder together, not one apiece.
  m->set_total_real_memory((r.memTotalKb + r.swapTotalKb) / 1024);
  m->set_free_real_memory(r.memAvailableKb / 1024);
  m->set_disk(r.diskKb);
  m->set_tmp(r.tmpKb);
  m->set_pages_freed(r.pagesFreed);
  m->set_pages_paged_in(r.pagesPagedIn);
  m->set_pages_paged_out(r.pagesPagedOut);
  m->set_pages_scanned(r.pagesScanned);
  m->set_large_page_count(r.hugePagesTotal);
  m->set_large_page_free(r.hugePagesFree);
  // KB to bytes here, so a 2048 KB page is reported as 2097152.
  m->set_large_page_size(r.hugePageSizeKb * 1024);
  // In MB: 512 pages of 2048 KB make 1048576 KB, reported as 1024.
  m->set_large_page_real_memory(r.hugePagesTotal * r.hugePageSizeKb / 1024);
  m->set_cpus(r.cpus);
  // A speed of zero or less is replaced by 1.
  m->set_machine_speed(in.speed > 0 ? in.speed : 1);
  m->set_custom_metric(in.customMetric);
  m->set_startd_configtime(in.configTime);
  m->set_startd_microsec_time(in.startTime);
  m->set_startd_start_time(in.startTime);
  m->set_subnet(string(in.subnet.c_str()));
  m->set_master_node_exclusive(in.masterNodeExclusive);
  m->setMaxStarters(in.offer.maxStarters);
  m->setWord(VdMachine::kRsetSupport, kRsetNone);
  m->setWord(VdMachine::kEnforcedSteps, in.enforcedSteps);
  for (const std::string& f : in.features) m->features().insert(string(f.c_str()));
  for (int p : in.pools) m->pools().insert(p);
  for (const LiveStep& l : in.live) m->append_step(string(l.id.c_str()));
  // Stanza and reading belong together by index; stopping at the shorter list avoids reading past
  // a list that has no partner yet.
  for (size_t i = 0; i < in.adapterStanzas.size() && i < in.adapterReadings.size(); ++i)
    m->adapters().append(makeAdapter(in.adapterStanzas[i], in.adapterReadings[i]));
  m->setCpuManager(makeCpuManager(in.cpus));

  auto* policy = new VdRunpolicy();
  policy->setMaxStarters(in.offer.maxStarters);
  policy->setPrestarted(in.prestarted);
  for (int e = 0; e < VdRunpolicy::kExpressionCount; ++e) policy->expression(e) = string(in.expressions[e].c_str());
  policy->machineMode() = string(in.machineMode.c_str());
  bool allDrained = in.drainedClasses.count("allclasses") != 0;
  int slots = 0;
  // With no class list, one entry stands for all classes and holds all live steps, whatever their
  // class.
  if (in.offer.everyClass) {
    VdRunclass* rc = runClass("allclasses", in.offer.maxStarters, allDrained);
    rc->setInUse(static_cast<int>(in.live.size()));
    for (const LiveStep& l : in.live) rc->stepIds().insert(string(l.id.c_str()));
    policy->runClasses().append(rc);
    slots = in.offer.maxStarters;
  } else {
    for (const auto& [lower, n] : in.offer.classSlots) {
      VdRunclass* rc = runClass(written(in.offer.classNames, lower), static_cast<int>(n),
                                allDrained || in.drainedClasses.count(lower) != 0);
      int used = 0;
      for (const LiveStep& l : in.live) {
        // The step's class may be in any case while `lower` is a map key, so it is lowered before
        // comparing.
        if (lowerName(l.jobClass) != lower) continue;
        ++used;
        rc->stepIds().insert(string(l.id.c_str()));
      }
      rc->setInUse(used);
      policy->runClasses().append(rc);
      slots += static_cast<int>(n);
    }
  }
  m->setCurrentRunpolicy(policy);
  // Needs at least one slot: a class list of just "small(0)" adds up to 0 and clears the flag,
  // even though starters are allowed.
  m->setStartdFlag(slots > 0 && in.offer.maxStarters > 0 ? 1 : 0);

  CountMap used;
  for (const LiveStep& l : in.live) {
    // Use is rebuilt from the text kept with each live step: "mem=4" and "mem=2" add up to 6.
    for (const auto& [name, n] : parseCounts(l.consumables)) used[name] += n;
  }
  // Walks the offer, not the use, so an amount held of a resource that is not offered here is not
  // reported, and an unused one shows 0.
  for (const auto& [lower, total] : in.offer.resources) {
    auto* res = new VdResource(string(written(in.offer.resourceNames, lower).c_str()),
                               static_cast<unsigned long long>(total));
    auto u = used.find(lower);
    res->setInUse(u == used.end() ? 0 : static_cast<unsigned long long>(u->second));
    res->setFromStartd(1);
    m->resources().append(res);
  }
  return m;
}

std::string subnetOf(const std::string& address) {
  in_addr want{};
  if (inet_pton(AF_INET, address.c_str(), &want) != 1) return "";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    // getifaddrs() can list interfaces with no address or netmask, and the casts below hold for
    // IPv4 entries only.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    in_addr mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
    // An address of the interface's network counts: loopback machines
    // share 127.0.0.0/8.
    if ((a.s_addr & mask.s_addr) != (want.s_addr & mask.s_addr)) continue;
    in_addr net{};
    net.s_addr = want.s_addr & mask.s_addr;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &net, text, sizeof text)) out = text;
  }
  // The loop ends through its condition and not by a return, so the list is freed whether or not a
  // network was found.
  freeifaddrs(list);
  return out;
}

}  // namespace startd
