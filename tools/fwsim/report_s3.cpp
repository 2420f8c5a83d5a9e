// The "s3" section: the sleep-resume cycles a run asks for (--s3-cycles, the
// profile's s3.cycles), each resume with what its script restored.
#include "sim/platform/s3_resume.h"
#include "tools/fwsim/report.h"

namespace fwsim {

void FillS3Report(BootContext& Ctx, Json& Boot, std::string& Text) {
  sim::S3Platform* S3 = sim::FindS3Platform(Ctx.P);
  // A boot that ended in a reset never reached an OS that could put it to sleep.
  if (S3 == nullptr || S3->Cycles == 0 || Ctx.P.ResetRequested()) return;
  Json Resumes = Json::array();
  for (const sim::S3Resume& R : sim::RunS3Cycles(Ctx.P, S3->Cycles)) {
    Resumes.push_back(sim::S3ResumeToJson(R));
    Text += "  S3 resume " + std::to_string(R.Cycle) + ": " + std::to_string(R.Entries) + " script entries replayed";
    std::string Restored;
    for (const auto& [Address, Value] : R.Restored)
      Restored += std::string(Restored.empty() ? "" : ", ") + sim::Hex(Address) + " " + sim::Hex(Value);
    if (!Restored.empty()) Text += "; restored " + Restored;
    for (const sim::IoWrite& W : R.PortWrites) Text += "; port " + sim::Hex(W.Port) + " " + sim::Hex(W.Value);
    Text += R.ResumeSmi ? "; the resume SMI put back " + std::to_string(R.MsrWrites) + " MSRs"
                        : std::string("; no resume SMI: the MSRs keep their power-on values");
    Text += "; locks back " + std::to_string(R.LocksBack) + " of " + std::to_string(R.Locks) + "; " +
            (R.Ok ? "ok" : "FAILED") + "\n";
    for (const std::string& M : R.Mismatches) Text += "    " + M + "\n";
  }
  Boot["s3_resumes"] = Resumes;
}

}  // namespace fwsim
