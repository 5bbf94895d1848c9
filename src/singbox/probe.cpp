#include "singbox/probe.h"

namespace vesk {

Result<std::string> buildProbeConfig(const Candidate&, int) { return fail("пробы ещё не собраны"); }
Result<nlohmann::json> retag(const std::string&, const std::string&) { return fail("пробы ещё не собраны"); }
Result<std::vector<int>> freePorts(int) { return fail("пробы ещё не собраны"); }
Result<std::shared_ptr<singInstance>> startProbe(const std::filesystem::path&, const std::string&,
                                                 const std::vector<int>&) {
  return fail("пробы ещё не собраны");
}
void stopProbe(const std::shared_ptr<singInstance>&) {}
std::string lastLines(const std::string&, int) { return {}; }
Result<> checkCoreConfig(const std::filesystem::path&, const std::string&) { return fail("пробы ещё не собраны"); }
void testCandidatesTogether(const std::filesystem::path&, const std::vector<Candidate>&, const std::string&,
                            const RemoteConfig&) {}
void testOneNode(const std::filesystem::path&, const Candidate&, const std::string&, const RemoteConfig&) {}

}  // namespace vesk
