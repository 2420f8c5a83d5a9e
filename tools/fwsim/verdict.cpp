/*
 * Judges a finished boot from its JSON report alone and renders the result as text. BootVerdict
 * passes one Verdict through the item functions and then the warning functions; each reads its own
 * part of the report and appends what it finds. Items carry an ok flag and decide the overall
 * result, while warnings are only listed. Parts absent from the report mostly add nothing, so a
 * board without a driver is not failed for it. VerdictText works on the JSON that BootVerdict
 * returns.
 */
#include "tools/fwsim/verdict.h"

namespace fwsim {

namespace {

// Collects results in call order. Ok is stored apart from the outcome word because several
// outcomes pass, such as "verified" and "not-requested".
struct Verdict {
  Json Items = Json::array();
  Json Warnings = Json::array();
  void Item(const char* Name, const std::string& Outcome, bool Ok, const std::string& Detail) {
    Items.push_back({{"item", Name}, {"outcome", Outcome}, {"ok", Ok}, {"detail", Detail}});
  }
  void Warn(const char* Kind, const std::string& Text) { Warnings.push_back({{"kind", Kind}, {"text", Text}}); }
};

// The pointer refers into Boot, so it is valid only while Boot lives unchanged. Null means that
// the driver is not in the report.
const Json* DriverEntry(const Json& Boot, const char* Name) {
  if (!Boot.contains("drivers")) return nullptr;
  for (const Json& D : Boot["drivers"])
    if (D.value("name", "") == Name) return &D;
  return nullptr;
}

// The tests run before operator[] because a const Json must not be indexed with a missing key; a
// null or non-string value gives Otherwise as well.
std::string Text(const Json& J, const char* Key, const std::string& Otherwise = "") {
  return J.is_object() && J.contains(Key) && J[Key].is_string() ? J[Key].get<std::string>() : Otherwise;
}

// A 64-bit status prints as "0x" and 16 digits, 18 characters in all, and EFI errors have the top
// bit set, so the first digit is 8 or higher. Thus 0x800000000000000E is an error, while success,
// warnings and an empty string are not.
bool IsError(const std::string& Status) { return Status.size() == 18 && Status[2] >= '8'; }

std::string NotDispatchedWhy(const Json& D, const char* Otherwise) {
  std::string Why = Text(D, "not_dispatched_because");
  return Why.empty() ? Otherwise : Why;
}

// Adds at most one item. The tests follow the order of the driver's start, from dispatch to entry
// status to installed tables, and the first that fails gives the outcome.
void CoreTuneItem(const Json& Boot, Verdict& V) {
  const Json* D = DriverEntry(Boot, "CoreTuneDxe");
  if (D == nullptr) return;
  // Comparing with true also treats a null value as not dispatched.
  if ((*D)["dispatched"] != true) {
    V.Item("CoreTuneDxe", "not-dispatched", false, NotDispatchedWhy(*D, "its dependencies were not met"));
    return;
  }
  std::string Status = Text(*D, "entry_status");
  if (IsError(Status)) {
    V.Item("CoreTuneDxe", "failed", false, "the entry point returned " + Status + "; nothing of the driver stays installed");
    return;
  }
  // The entry point can return success without the SSDTs in place, so the installed tables are
  // searched for an SSDT of this driver's own.
  bool SsdtInstalled = false;
  if (Boot.contains("acpi_tables"))
    for (const Json& T : Boot["acpi_tables"])
      SsdtInstalled = SsdtInstalled || (T.value("origin", "") == "CoreTuneDxe" && T.value("signature", "") == "SSDT");
  if (!SsdtInstalled) {
    V.Item("CoreTuneDxe", "step-failed", false,
           "the processor SSDTs were not installed, so thermal control, the power limits and the locks were not "
           "programmed");
    return;
  }
  V.Item("CoreTuneDxe", "configured", true, "every step ran");
}

void CoreTuneWarnings(const Json& Boot, Verdict& V) {
  if (!Boot.contains("coretune") || !Boot["coretune"].is_object()) return;
  const Json& C = Boot["coretune"];
  // The signature is taken from "CpuSignature" if present, else from the first saved CPUID leaf 1
  // register, which is EAX. With neither, the processor check is skipped.
  std::string Signature = Text(C, "CpuSignature");
  if (Signature.empty() && C.contains("processor_globals") && C["processor_globals"].contains("Cpuid1Registers"))
    Signature = C["processor_globals"]["Cpuid1Registers"][0].get<std::string>();
  if (!Signature.empty()) {
    uint32_t Value = uint32_t(std::stoul(Signature, nullptr, 16));
    if (!KnownSignatureClass(Value))
      V.Warn("processor", "processor signature " + Signature + " (class " + sim::Hex(Value & 0x0FFF0FF0) +
                              ") is outside the five classes the driver is written for; its steps for those "
                              "classes did not apply");
  }
  if (C.contains("mchbar_skipped"))
    V.Warn("mchbar", "MCHBAR reads 0: " + C["mchbar_skipped"].dump() + " left their MCHBAR registers alone");
  if (C.contains("fadt") && Text(C["fadt"], "route") == "refused")
    V.Warn("fadt", "the FADT with the driver's C3 latency was refused (" + Text(C["fadt"], "status") +
                       "); the OS keeps the platform's");
  if (C.contains("overrides"))
    for (const Json& O : C["overrides"]) V.Warn("policy", Text(O, "text"));
}

// Compares only locks that appear in both objects, and adds no item when either object is missing.
// All differences are joined into one detail text.
void LocksItem(const Json& Boot, Verdict& V) {
  if (!Boot.contains("coretune")) return;
  const Json& C = Boot["coretune"];
  if (!C.contains("locks") || !C.contains("locks_requested")) return;
  std::string Differ;
  for (auto It = C["locks"].begin(); It != C["locks"].end(); ++It) {
    if (!C["locks_requested"].contains(It.key())) continue;
    bool Want = C["locks_requested"][It.key()] == true;
    // These start values let an empty array satisfy either request. For [true, false], All is
    // false and Any is true, which is reported as "set on some processors".
    bool All = true, Any = false;
    if (It->is_array()) {
      for (const Json& B : *It) All = All && B == true, Any = Any || B == true;
    } else {
      All = Any = *It == true;
    }
    // A lock asked to be set must be set everywhere; one asked to be clear must be set nowhere.
    if (Want ? !All : Any)
      Differ += (Differ.empty() ? "" : ", ") + It.key() + " asked " + (Want ? "set" : "clear") + ", ended " +
                (All ? "set" : Any ? "set on some processors" : "clear");
  }
  if (Differ.empty())
    V.Item("locks", "as-asked", true, "every lock bit ended as the policy asked");
  else
    V.Item("locks", "differing", false, Differ);
}

// Adds exactly one item once the section exists. The power cut is tested first, since it explains
// whatever state the regions were left in.
void MirrorItem(const Json& Boot, Verdict& V) {
  if (!Boot.contains("flashmirror")) return;
  const Json& M = Boot["flashmirror"];
  const Json Regions = M.value("regions", Json::array());
  if (M.value("power_cut", false)) {
    std::string Where;
    for (size_t I = 0; I < Regions.size(); ++I)
      if (Regions[I].value("status", "") == "interrupted") Where = " inside region " + std::to_string(I);
    V.Item("mirror", "interrupted", false, "the power was cut" + Where + "; the next boot starts the mirror again");
    return;
  }
  // Starting from "not empty" keeps an empty region list from counting as verified or as not
  // requested; it falls through to the last item, a failure.
  bool AllVerified = !Regions.empty(), NoneRequested = !Regions.empty();
  for (const Json& R : Regions) {
    AllVerified = AllVerified && R.value("status", "") == "verified";
    NoneRequested = NoneRequested && R.value("status", "") == "not-requested";
  }
  if (AllVerified) {
    V.Item("mirror", "verified", true, "all four regions copied and verified");
    return;
  }
  if (NoneRequested) {
    // Both outcomes pass: a mirror that waits for a cold reset is no failure of this boot.
    if (M.value("reset", false))
      V.Item("mirror", "reset-requested", true, "the request asks for a mirror after a cold reset; the next boot mirrors");
    else
      V.Item("mirror", "not-requested", true, "no backup request in this boot");
    return;
  }
  for (size_t I = 0; I < Regions.size(); ++I) {
    const Json& R = Regions[I];
    std::string Status = R.value("status", "");
    // These statuses are passed over so that the item names the first region with a status of its
    // own to explain. With "verified", "failed", "not-reached", region 1 is named.
    if (Status == "verified" || Status == "skipped" || Status == "not-reached") continue;
    std::string Detail = "region " + std::to_string(I) + " " + Status;
    if (R.contains("failed_at") && R["failed_at"].is_string()) Detail += " at " + R["failed_at"].get<std::string>();
    if (R.contains("why") && R["why"].is_string()) Detail += ": " + R["why"].get<std::string>();
    V.Item("mirror", Status == "unknown" ? "unknown" : "failed", false, Detail);
    return;
  }
  // Reached when no region gave a reason, for example when some were verified and the others
  // skipped.
  V.Item("mirror", "failed", false, "not every region verified");
}

void MirrorWarnings(const Json& Boot, Verdict& V) {
  if (!Boot.contains("flashmirror") || !Boot["flashmirror"].contains("side_effects")) return;
  for (const Json& E : Boot["flashmirror"]["side_effects"]) V.Warn("mirror", E.get<std::string>());
}

// A missing "opened" or "closed" counts as false, so an opened window passes only if the report
// says that it was closed again.
void WritePathItem(const Json& Boot, Verdict& V) {
  if (!Boot.contains("flashmirror") || !Boot["flashmirror"].contains("write_window")) return;
  const Json& W = Boot["flashmirror"]["write_window"];
  if (W.value("opened", false) == false)
    V.Item("write_path", "not-opened", true, "no sector erase was accepted in this boot");
  else if (W.value("closed", false))
    V.Item("write_path", "closed-again", true, "BIOS write enable clear, protected ranges back, flash MTRR restored");
  else
    V.Item("write_path", "left-open", false,
           std::string("code outside SMM can still write the flash: BIOS write enable ") +
               (W.value("bios_write_enable", false) ? "set" : "clear") + ", flash MTRR " +
               W.value("flash_mtrr", std::string("?")));
}

void VideoTableItem(const Json& Boot, Verdict& V) {
  if (!Boot.contains("videotable")) return;
  const Json& J = Boot["videotable"];
  // D serves only for the reason text and may be null, which is why it is tested before use below.
  const Json* D = DriverEntry(Boot, "VideoTableDxe");
  if (J.value("dispatched", false) == false) {
    V.Item("VideoTableDxe", "not-dispatched", false,
           D ? NotDispatchedWhy(*D, "its dependencies were not met") : "its dependencies were not met");
    return;
  }
  if (J.value("written", false)) {
    V.Item("VideoTableDxe", "handed-over", true,
           "video BIOS table of " + std::to_string(J.value("VbtSize", 0u)) + " bytes at " + Text(J, "VbtAddress"));
    return;
  }
  // The order matters: FillVideoTableReport writes a null VbtAddress both when the policy is
  // absent and when it has no graphics record, so the absent policy must be ruled out first.
  std::string Why = J.value("system_agent_policy", false) == false ? "the board publishes no system-agent policy"
                    : J.contains("VbtAddress") && J["VbtAddress"].is_null()
                        ? "the system-agent policy has no graphics record"
                        : "no video BIOS table was found in the firmware volumes at start-up";
  V.Item("VideoTableDxe", "not-handed-over", false, Why);
}

// The faults item is added for each boot, with a missing list counting as zero, so the verdict has
// at least one item. The replay item appears only when the report has a replay.
void FaultsAndResume(const Json& Boot, Verdict& V) {
  size_t Faults = Boot.contains("faults") ? Boot["faults"].size() : 0;
  V.Item("faults", Faults ? "seen" : "none", Faults == 0,
         Faults ? std::to_string(Faults) + " fault(s) seen by the board or core" : "the board and core saw no fault");
  if (Boot.contains("s3_replay")) {
    const Json& S = Boot["s3_replay"];
    bool Ok = S.value("ok", false);
    V.Item("s3_replay", Ok ? "ok" : "mismatches", Ok,
           Ok ? std::to_string(S.value("compared", 0)) + " registers as before sleep"
              : std::to_string(S["mismatches"].size()) + " mismatch(es) after replaying the S3 boot script");
  }
}

}  // namespace

// The mask drops the stepping in the low four bits along with bits 12 to 15 and 28 to 31, so
// 0x306C3 becomes 0x306C0 and matches at any stepping.
bool KnownSignatureClass(uint32_t CpuSignature) {
  for (uint32_t Class : {0x306C0u, 0x306D0u, 0x40650u, 0x40660u, 0x40670u})
    if ((CpuSignature & 0x0FFF0FF0) == Class) return true;
  return false;
}

// The call order here is the order of items and warnings in the output. One item that is not ok
// fails the boot; warnings leave "ok" unchanged.
Json BootVerdict(const Json& Boot) {
  Verdict V;
  CoreTuneItem(Boot, V);
  MirrorItem(Boot, V);
  VideoTableItem(Boot, V);
  LocksItem(Boot, V);
  WritePathItem(Boot, V);
  FaultsAndResume(Boot, V);
  CoreTuneWarnings(Boot, V);
  MirrorWarnings(Boot, V);
  bool Ok = true;
  for (const Json& I : V.Items) Ok = Ok && I["ok"] == true;
  return {{"ok", Ok}, {"items", V.Items}, {"warnings", V.Warnings}};
}

// Failed items come first with their details, then passed ones by name and outcome only, then the
// warning count. Each warning's text follows on its own line, without its kind.
std::string VerdictText(const Json& Verdict) {
  std::string Line = std::string("  verdict: ") + (Verdict["ok"] == true ? "OK" : "FAILED");
  std::string Failed, Passed;
  for (const Json& I : Verdict["items"]) {
    std::string Part = I["item"].get<std::string>() + " " + I["outcome"].get<std::string>();
    if (I["ok"] == true)
      Passed += (Passed.empty() ? "" : ", ") + Part;
    else
      Failed += (Failed.empty() ? "" : "; ") + Part + " (" + I["detail"].get<std::string>() + ")";
  }
  if (!Failed.empty()) Line += ": " + Failed;
  // The colon opens the list only if no failed item has already done so; otherwise a semicolon
  // continues it.
  if (!Passed.empty()) Line += (Failed.empty() ? ": " : "; ") + Passed;
  size_t Warnings = Verdict["warnings"].size();
  if (Warnings) Line += "; " + std::to_string(Warnings) + " warning" + (Warnings == 1 ? "" : "s");
  Line += "\n";
  for (const Json& W : Verdict["warnings"]) Line += "  warning: " + W["text"].get<std::string>() + "\n";
  return Line;
}

}  // namespace fwsim
