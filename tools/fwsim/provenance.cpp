/*
 * Records what produced a report and renders that record as header text. RunProvenance builds a
 * JSON object from the command line, the --set list and the profile, and ProvenanceText later
 * reads the same keys back, so a renamed key must change in both. ShellWord serves both, so that
 * printed commands can be pasted into a shell.
 */
#include "tools/fwsim/provenance.h"

#include <cctype>
#include <cstdio>

#include "generated/fwsim_version.h"
#include "tools/uefi_harness/sha256.h"

namespace fwsim {

const char* FwsimVersion() { return kFwsimVersion; }

namespace {

std::string Sha256Hex(const std::string& Bytes) {
  uint8_t Digest[32];
  Sha256(Bytes.data(), Bytes.size(), Digest);
  std::string Hex;
  // Two hex digits and the terminating NUL; the 32 digest bytes make 64 digits.
  char Pair[3];
  for (uint8_t B : Digest) {
    std::snprintf(Pair, sizeof Pair, "%02x", B);
    Hex += Pair;
  }
  return Hex;
}

// A word as a shell would need it quoted to give it back.
std::string ShellWord(const std::string& Word) {
  // An empty word is not plain: it must appear as '' or the shell would drop it.
  bool Plain = !Word.empty();
  for (char C : Word)
    Plain = Plain && (std::isalnum(static_cast<unsigned char>(C)) || std::string("-_./=:,+@%").find(C) != std::string::npos);
  if (Plain) return Word;
  std::string Quoted = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an escaped
  // quote and reopens: it's becomes 'it'\''s'.
  for (char C : Word) Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Quoted + "'";
}

}  // namespace

sim::Json RunProvenance(const std::vector<std::string>& Arguments, const std::vector<std::string>& Sets,
                        const std::string& BoardName, const sim::Profile& Profile) {
  std::string Line;
  // The first argument is replaced by "fwsim", which keeps the path the program was started by out
  // of the record.
  for (size_t I = 0; I < Arguments.size(); ++I) Line += (I ? " " : "") + ShellWord(I ? Arguments[I] : "fwsim");
  return {{"fwsim_version", FwsimVersion()},
          {"command_line", Line},
          {"sets", Sets},
          {"what_if", !Sets.empty()},
          {"profile", {{"name", Profile.Name}, {"path", Profile.File}, {"argument", BoardName},
                       {"sha256", Sha256Hex(Profile.Data.dump())}}}};
}

std::string ProvenanceText(const sim::Json& P) {
  if (!P.is_object()) return "";
  std::string Text = "fwsim " + P["fwsim_version"].get<std::string>() + ": " + P["command_line"].get<std::string>() +
                     "\nprofile " + P["profile"]["path"].get<std::string>() + ", sha256 " +
                     P["profile"]["sha256"].get<std::string>() + "\n";
  if (P["what_if"] == true) {
    Text += "WHAT-IF: the board as changed by";
    for (const auto& S : P["sets"]) Text += " --set " + ShellWord(S.get<std::string>());
    Text += "\n";
  }
  return Text;
}

}  // namespace fwsim
