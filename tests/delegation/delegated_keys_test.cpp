/*
 * Tests how a launcher with a built-in root key follows changes of the root and of the release
 * keys, from the publisher's side to the updater's. Steps describe release folders, make_release
 * builds and signs them with the real publishing functions, and a local HTTPS server hands them
 * out. The launcher's functions then meet them with a data directory that remembers the highest
 * root and key list accepted, so the order in which one directory sees the folders decides the
 * outcome. Further tests cover that stored state, the separation of signature kinds, and the
 * publisher's command line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/release_check.hpp"
#include "common/release_layout.hpp"
#include "common/release_root.hpp"
#include "install/download_install.hpp"
#include "install/settings.hpp"
#include "publish/delegation.hpp"
#include "publish/release.hpp"
#include "publish/signing.hpp"
#include "support/https_server.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"
#include "update/self_update.hpp"
#include "update/version_check.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A real program, so the self-update's own checks pass and only the keys decide.
std::string launcher_program(const std::string& label) {
  // The label goes behind the end of the ELF part, which check_launcher_file allows for a launcher
  // that is not an AppImage. It also makes each program's bytes differ, so same_content does not
  // refuse the download as unchanged.
  return test::read_file(MURVEK_LAUNCHER_STAND_IN) + "MURVEK-STAND-IN:" + label + "\n";
}

// Every key made once with the publisher, private halves in their key files.
struct Keys {
  test::TempDir dir;
  // root[0] stays empty so that the index equals the root's version number.
  fs::path root[4];  // root[1] is built into the launcher; 2 and 3 its successors
  fs::path a, b;     // release keys
  ReleaseKey root1, a_pub, b_pub;

  Keys() {
    for (int i = 1; i <= 3; ++i) {
      const fs::path d = dir / ("root" + std::to_string(i));
      auto key = publish::generate_root_key(d);
      // EXPECT instead of ASSERT: GoogleTest's fatal assertions return from the function, which a
      // constructor does not allow.
      EXPECT_TRUE(key.ok()) << key.error();
      if (i == 1) root1 = key.value();
      root[i] = d / "root-signing.key";
    }
    auto ka = publish::generate_key(dir / "a");
    auto kb = publish::generate_key(dir / "b");
    EXPECT_TRUE(ka.ok() && kb.ok());
    a_pub = ka.value();
    b_pub = kb.value();
    a = dir / "a" / "release-signing.key";
    b = dir / "b" / "release-signing.key";
  }
};

// Built on first use and then shared by the tests of the process, so the public keys they compare
// come from the same set.
const Keys& keys() {
  static const Keys k;
  return k;
}

enum class Release { a, b };
// make_release uses the number as an index into Keys::root, so the values must keep matching the
// root versions.
enum class Root { none = 0, one = 1, two = 2, three = 3 };

// keys.json; version 0: the folder has none.
struct ListMade {
  std::uint64_t version = 0;
  std::vector<Release> keys = {};
  // Launchers expect the newest root here, so a sound folder needs Root::two after one rotation
  // and Root::three after two.
  Root signed_by = Root::one;
  bool expired = false;
};

// One release folder as the publisher makes it.
struct Step {
  int rotations = 0;  // root-2.json (1) and root-3.json (2)
  ListMade list;
  // Independent of the list's keys: a row can sign with a key that the list no longer names.
  Release signer = Release::a;
  // Also the source of every version and content in the folder: 11 gives game version 0.11.0,
  // launcher version 0.1.11 and the game text "game 11".
  std::uint64_t sequence = 10;
  // Needs at least one rotation, since it edits the signature file of root-2.json.
  bool root2_signed_by_itself_only = false;
};

const fs::path& release_key(Release r) { return r == Release::a ? keys().a : keys().b; }
const ReleaseKey& release_pub(Release r) { return r == Release::a ? keys().a_pub : keys().b_pub; }

std::string game_of(const Step& s) { return "game " + std::to_string(s.sequence); }

// Builds the folder in the order a publisher would: the files, then the root rotations, then the
// key list, and the release signature last. A failed ASSERT leaves only this function, so the
// caller still goes on and serves what was made so far.
void make_release(const fs::path& folder, const Step& s) {
  fs::create_directories(folder);
  const std::string version = "0." + std::to_string(s.sequence) + ".0";
  test::write_libzip(
      folder / "MurvekLite_linux.zip",
      {{"MurvekLite.x86_64", game_of(s), ZIP_CM_DEFLATE, 0755}, {"version.txt", version + "\n"}});
  test::write_file(folder / "version.txt", version + "\n");
  test::write_file(folder / "MurvekLauncher_linux.AppImage",
                   launcher_program(std::to_string(s.sequence)));
  test::write_file(folder / "launcher-version.txt", "0.1." + std::to_string(s.sequence) + "\n");
  // Each round signs in the next root with the one before it. Two rotations run r = 1 (root 1 to
  // root 2, version 2) and r = 2 (root 2 to root 3, version 3).
  for (int r = 1; r <= s.rotations; ++r) {
    auto rotated = publish::rotate_root(folder, keys().root[r], keys().root[r + 1],
                                        static_cast<std::uint64_t>(r + 1));
    ASSERT_TRUE(rotated.ok()) << rotated.error();
  }
  if (s.root2_signed_by_itself_only) {
    // What someone without the old root's key can make: drop the old root's line.
    const fs::path sig = folder / (root_file_name(2) + ".sig");
    std::string text = test::read_file(sig);
    // Everything up to and including the first line break goes: "old\nnew\n" becomes "new\n". This
    // has to come after the rotation that writes the file.
    test::write_file(sig, text.substr(text.find('\n') + 1));
  }
  if (s.list.version) {
    std::vector<ReleaseKey> listed;
    for (Release r : s.list.keys) listed.push_back(release_pub(r));
    const fs::path& root_key = keys().root[static_cast<int>(s.list.signed_by)];
    // sign_key_list takes the expiry time itself, which lets a row put it 60 seconds into the
    // past.
    auto delegated =
        s.list.expired
            ? publish::sign_key_list(folder, root_key, {s.list.version, now_s() - 60, listed})
            : publish::delegate_release_keys(folder, root_key, s.list.version, listed, 30);
    ASSERT_TRUE(delegated.ok()) << delegated.error();
  }
  // The signer is not compared with the list here, so a folder signed with a revoked key can be
  // made at all.
  auto signed_release = publish::sign_release(folder, release_key(s.signer), s.sequence, 30);
  ASSERT_TRUE(signed_release.ok()) << signed_release.error();
}

class DelegatedKeys : public ::testing::Test {
 protected:
  // Makes the client accept the certificate of the local server; without it each fetch would fail
  // before any key is looked at.
  void SetUp() override { test::trust_test_ca(env_, server_); }

  // Serves a fresh folder made as `s` says, under a base URL of its own.
  std::string serve(const Step& s) {
    // A new name for each folder, r0, r1 and so on, keeps the folders of earlier steps served and
    // lets a test count the requests to one of them.
    const std::string name = "r" + std::to_string(served_++);
    make_release(folders_ / name, s);
    server_.serve_folder("/" + name + "/", folders_ / name);
    return server_.url("/" + name);
  }

  // The launcher's trust: the first root built in, release key A beside it.
  ReleaseTrust trust(const fs::path& data) const {
    // What was accepted earlier is kept in `data`, not in this object. Two calls with the same
    // directory therefore act as the same launcher at different times, and a new directory acts as
    // a fresh one.
    ReleaseTrust t;
    t.required = true;
    t.keys = {keys().a_pub};
    t.data_dir = data;
    t.root_keys = {keys().root1};
    return t;
  }

  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir folders_;
  int served_ = 0;
};

// Each row is the life of one launcher: it takes the earlier releases, meets the folder in
// question with every command, has its stored versions compared, and in the refused rows then
// meets a sound folder.
TEST_F(DelegatedKeys, RevocationRotationAndRollbackEndAsTheRowSays) {
  using R = Release;
  struct Row {
    const char* what;
    std::vector<Step> before;  // releases this data folder took earlier, in order
    Step now;
    // Looked for as a part of the message, so the text around it may change without breaking the
    // row.
    const char* refusal;  // empty: taken
    // The stored versions after `now` and before `fix`. A refused release can still raise them: in
    // the first row the list of version 2 is sound and is stored, and only the release signed with
    // key A is turned down.
    std::uint64_t root_version, keys_version;
    // For a refused row: the publisher's sound folder, which the same launcher takes.
    std::vector<Step> fix;
  };
  const char* kUnknownKey = "von keinem bekannten Schlüssel";
  // A list of the same version may come again, as the overlap row and the first row's fix show
  // with lists 1 and 2. Only a lower one is refused, as in the replay row, where 1 follows 2. A
  // sound fix for a changed list therefore carries a higher version.
  const Row rows[] = {
      {"release key leaked and revoked: a game and a self-update signed with it are refused",
       {{0, ListMade{1, {R::a}, Root::one}, R::a, 10}},
       {0, ListMade{2, {R::b}, Root::one}, R::a, 11},
       kUnknownKey,
       1,
       2,
       {Step{0, ListMade{2, {R::b}, Root::one}, R::b, 12}}},
      {"after the revocation the new key's release is taken",
       {{0, ListMade{1, {R::a}, Root::one}, R::a, 10}},
       {0, ListMade{2, {R::b}, Root::one}, R::b, 11},
       "",
       1,
       2,
       {}},
      {"overlap: both keys listed, a release of either is taken",
       {{0, ListMade{1, {R::a, R::b}, Root::one}, R::a, 10}},
       {0, ListMade{1, {R::a, R::b}, Root::one}, R::b, 11},
       "",
       1,
       1,
       {}},
      {"root rotated once", {}, {1, ListMade{1, {R::a}, Root::two}, R::a, 10}, "", 2, 1, {}},
      {"root rotated twice, the launcher missed the first",
       {{0, ListMade{1, {R::a}, Root::one}, R::a, 10}},
       {2, ListMade{2, {R::b}, Root::three}, R::b, 11},
       "",
       3,
       2,
       {}},
      {"root rotated twice, the launcher took the first",
       {{1, ListMade{1, {R::a}, Root::two}, R::a, 10}},
       {2, ListMade{2, {R::a}, Root::three}, R::a, 11},
       "",
       3,
       2,
       {}},
      {"an old keys.json replayed after a newer was accepted",
       {{0, ListMade{2, {R::b}, Root::one}, R::b, 11}},
       {0, ListMade{1, {R::a}, Root::one}, R::a, 12},
       "Die Schlüsselliste ist älter als die zuletzt angenommene (Version 1 statt mindestens 2)",
       1,
       2,
       {Step{0, ListMade{3, {R::b}, Root::one}, R::b, 13}}},
      {"keys.json expired",
       {},
       {0, ListMade{1, {R::a}, Root::one, true}, R::a, 10},
       "Die Schlüsselliste ist abgelaufen",
       1,
       0,
       {Step{0, ListMade{2, {R::a}, Root::one}, R::a, 11}}},
      {"a root file signed only by the new root",
       {},
       {1, ListMade{1, {R::b}, Root::two}, R::b, 10, true},
       "Die Root-Datei root-2.json ist nicht von der bisherigen Root signiert",
       1,
       0,
       {Step{1, ListMade{1, {R::b}, Root::two}, R::b, 11}}},
      {"root rollback: a launcher at root 3 is served a folder of root 2",
       {{2, ListMade{2, {R::a}, Root::three}, R::a, 10}},
       {1, ListMade{3, {R::a}, Root::two}, R::a, 11},
       "nicht von der Root (Version 3)",
       3,
       2,
       {Step{2, ListMade{3, {R::a}, Root::three}, R::a, 12}}},
      {"keys rollback: keys.json gone once one was accepted, the built-in key no longer counts",
       {{0, ListMade{1, {R::a}, Root::one}, R::a, 10}},
       {0, ListMade{}, R::a, 11},
       "Die Schlüsselliste fehlt auf dem Server (404 Not Found)",
       1,
       1,
       {Step{0, ListMade{2, {R::a}, Root::one}, R::a, 12}}},
      {"before the first keys.json the release key built in beside the root is taken",
       {},
       {0, ListMade{}, R::a, 10},
       "",
       1,
       0,
       {}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // New directories for each row, so no row inherits the stored root or key list of another.
    test::TempDir dir;
    const fs::path data = dir / "data", game = dir / "game", bin = dir / "bin";
    for (const fs::path& p : {data, game, bin}) fs::create_directories(p);
    test::RecordingApp app(data);
    test::write_file(game / "MurvekLite.x86_64", "old game");
    test::write_file(game / "version.txt", "0.1.0\n");
    ASSERT_TRUE(save_settings(app.handle(), Settings{game.string(), "0.1.0"}).ok());
    const fs::path launcher = bin / "launcher";
    // The label "old" matches no release, whose labels are sequence numbers, so a launcher that
    // was replaced by mistake would show.
    const std::string old_launcher = launcher_program("old");
    test::write_file(launcher, old_launcher);
    ::chmod(launcher.c_str(), 0755);

    for (const Step& earlier : row.before) {
      // The check alone is enough to store the root and key list versions; neither game nor
      // launcher is installed here, so the files written above stay as they are.
      auto took = check_for_updates(serve(earlier), "0.1.0", {}, trust(data));
      ASSERT_TRUE(took.ok()) << took.error();
    }

    // Every command of the launcher meets the same folder and ends the same way.
    auto meet = [&](const Step& step, const char* refusal) {
      // Served once for all four commands. They run one after another on the same data directory,
      // so each later one also shows that the state stored by an earlier one does not change the
      // verdict.
      const std::string base = serve(step);
      auto check = check_for_updates(base, "0.1.0", {}, trust(data));
      auto launcher_check = check_launcher_update(base, "0.1.2", {}, trust(data));
      auto installed = download_and_install(app.handle(), base, game.string(), {}, trust(data));
      // With appimage false only the ELF checks apply to the file. The function stages the new
      // launcher without renaming it, so the running test program is never replaced.
      auto staged =
          download_launcher_update(app.handle(), base, {launcher, false}, {}, trust(data));
      if (*refusal) {
        ASSERT_FALSE(check.ok());
        EXPECT_TRUE(check.error().starts_with("Update-Check fehlgeschlagen: ")) << check.error();
        EXPECT_NE(check.error().find(refusal), std::string::npos) << check.error();
        EXPECT_FALSE(launcher_check.ok());
        ASSERT_FALSE(installed.ok());
        EXPECT_TRUE(installed.error().starts_with("Download-Fehler: ")) << installed.error();
        EXPECT_NE(installed.error().find(refusal), std::string::npos) << installed.error();
        ASSERT_FALSE(staged.ok());
        EXPECT_NE(staged.error().find(refusal), std::string::npos) << staged.error();
        // The installed game stays playable and the launcher stays the one it was.
        EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), "old game");
        EXPECT_EQ(load_settings(app.handle()).installed_version, "0.1.0");
        EXPECT_EQ(test::read_file(launcher), old_launcher);
        // The launcher is the only entry, so no hidden .new- file was left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
      } else {
        ASSERT_TRUE(check.ok()) << check.error();
        EXPECT_EQ(check.value().latest_version, "0." + std::to_string(step.sequence) + ".0");
        EXPECT_TRUE(launcher_check.ok()) << launcher_check.error();
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), game_of(step));
        ASSERT_TRUE(staged.ok()) << staged.error();
        EXPECT_EQ(test::read_file(staged.value()), launcher_program(std::to_string(step.sequence)));
        // Nothing renames the staged file here, so it is removed to leave the launcher alone in
        // its folder again.
        fs::remove(staged.value());
      }
    };
    // A fatal assertion inside `meet` returns from the lambda only; the state checks below and the
    // remaining rows still run.
    meet(row.now, row.refusal);

    // Read before the fixes, which may raise the versions further. No stored state stands for the
    // built-in root, version 1, with no key list accepted yet, version 0.
    std::optional<RootState> state = read_root_state(data);
    EXPECT_EQ(state ? state->root.version : 1u, row.root_version);
    EXPECT_EQ(state ? state->keys_version : 0u, row.keys_version);

    // No reinstall: once the publisher serves a sound folder the same launcher takes it.
    for (const Step& fixed : row.fix) meet(fixed, "");
  }
}

TEST_F(DelegatedKeys, ABuildWithoutARootNeverFetchesTheDelegation) {
  // The release is signed with A while the list names only B. A launcher that followed the
  // delegation would refuse this folder, so the success below shows that the list played no part.
  Step step{2, ListMade{1, {Release::b}, Root::three}, Release::a, 10};
  const std::string base = serve(step);
  test::TempDir dir;
  ReleaseTrust plain{true, {keys().a_pub}, dir / "data", {}};
  auto check = check_for_updates(base, "0.1.0", {}, plain);
  ASSERT_TRUE(check.ok()) << check.error();
  // The fixture is new for each test, so the first folder served is r0.
  EXPECT_EQ(server_.request_count("/r0/keys.json"), 0);
  EXPECT_EQ(server_.request_count("/r0/root-2.json"), 0);
  // Without root keys no state is written either, so the check leaves no trace that a later build
  // could trip over.
  EXPECT_FALSE(fs::exists(dir / "data" / std::string(kRootStateFile)));
}

// The two fields are raised separately: storing (root 3, list 2) and then (root 2, list 5) must
// give root 3 and list 5. An unreadable file must read as no state instead of ending in an error.
TEST(RootState, RaisingNeverLowersEitherVersionAndSurvivesABadFile) {
  test::TempDir dir;
  RootKeys three{3, {keys().a_pub}}, two{2, {keys().b_pub}};
  raise_root_state(dir.path(), {three, 2});
  raise_root_state(dir.path(), {two, 5});  // an older root, a newer key list
  auto state = read_root_state(dir.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->root.version, 3u);
  // The keys have to come from the same root as the version; version 3 with the keys of root 2
  // would be a root that nobody signed.
  EXPECT_EQ(state->root.keys[0].raw, keys().a_pub.raw);
  EXPECT_EQ(state->keys_version, 5u);
  test::write_file(dir / std::string(kRootStateFile), "{not json");
  EXPECT_FALSE(read_root_state(dir.path()));
}

TEST(RootState, ProcessesRaisingAtOnceLoseNoRaise) {
  // Some raise the root, others the key list: each write starts from what is stored, so an
  // unserialised one would put back a lower version of the other field.
  test::TempDir dir;
  // Six processes write 100 times each, which gives the file many chances to be read by one while
  // another writes it.
  constexpr int kChildren = 6, kRounds = 100;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the destructors of the parent's objects,
    // such as the temporary directory, nor the rest of the test program.
    if (pid == 0) {
      for (std::uint64_t n = 1; n <= kRounds; ++n) {
        // No two children ever write the same value: round 1 gives 6 to 11, round 2 gives 12 to
        // 17. Even children raise the root and pass list version 0, odd ones raise the list and
        // pass root version 1, so each offers a low value for the field it does not mean to raise.
        const std::uint64_t v = n * kChildren + static_cast<std::uint64_t>(c);
        if (c % 2 == 0)
          raise_root_state(dir.path(), {RootKeys{v, {keys().a_pub}}, 0});
        else
          raise_root_state(dir.path(), {RootKeys{1, {keys().a_pub}}, v});
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto state = read_root_state(dir.path());
  ASSERT_TRUE(state);
  // The last round decides. Child 4 is the highest that raises the root, 100 * 6 + 4 = 604, and
  // child 5 the highest that raises the list, 605.
  EXPECT_EQ(state->root.version, std::uint64_t{kRounds * kChildren + kChildren - 2});
  EXPECT_EQ(state->keys_version, std::uint64_t{kRounds * kChildren + kChildren - 1});
}

TEST(RootFiles, ASignatureOfOneKindNeverPassesAsAnother) {
  // A key list the root signed, presented as a root file, and the other way round.
  test::TempDir dir;
  // One rotation, and the list is signed by root 2, so the root file and the key list carry
  // signatures of the same key. Only the kind of the signed document is left to tell them apart.
  make_release(dir / "r", {1, ListMade{1, {Release::a}, Root::two}, Release::a, 10});
  const std::string list = test::read_file(dir / "r" / "keys.json");
  const std::string list_sig = test::read_file(dir / "r" / "keys.json.sig");
  const std::string root2 = test::read_file(dir / "r" / "root-2.json");
  const std::string root2_sig = test::read_file(dir / "r" / "root-2.json.sig");
  RootKeys root1{1, {keys().root1}};
  auto next = verify_next_root(root1, root2, root2_sig);
  ASSERT_TRUE(next.ok()) << next.error();
  // The right pairing passes first. The refusals below then cannot come from a damaged file, a
  // wrong key or an expired list.
  EXPECT_TRUE(verify_key_list(next.value(), list, list_sig, 0, now_s()).ok());
  EXPECT_FALSE(verify_next_root(next.value(), list, list_sig).ok());
  EXPECT_FALSE(verify_key_list(next.value(), root2, root2_sig, 0, now_s()).ok());
  // The root's own key list signature is no release signature either.
  EXPECT_FALSE(find_signing_key(next.value().keys, list, list_sig));
}

// The publisher's commands, run as the publisher runs them.
int run(const std::string& command) {
  // Output is thrown away because only the exit code counts; a command ended by a signal gives -1.
  const int status = std::system(
      (std::string(MURVEK_PUBLISH_BINARY) + " " + command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What check --root-keys adds to the folder's other checks.
std::vector<std::string> chain_findings(const fs::path& folder) {
  std::vector<ReleaseKey> delegated;
  // check_delegation fills `delegated` with the keys the list names, and the release signature is
  // checked against exactly those. With a broken chain that second check is left out, so the tests
  // see the chain's own findings alone.
  std::vector<std::string> findings = publish::check_delegation(folder, {keys().root1}, delegated);
  return findings.empty() ? publish::check_signature(folder, delegated) : findings;
}

// The steps share one folder and build on each other: each command finds the root files, key list
// and signature that the earlier ones left, so their order cannot be changed freely.
TEST(PublishDelegation, TheCommandsRefuseMistakesAndCheckTheWholeChain) {
  test::TempDir dir;
  const fs::path rel = dir / "release";
  make_release(rel, {0, ListMade{}, Release::a, 10});
  const std::string r = rel.string(), k = keys().dir.path().string();
  const std::string root1 = keys().root[1].string(), root2 = keys().root[2].string();
  const std::string a_pub = k + "/a/release-signing.pub", b_pub = k + "/b/release-signing.pub";

  EXPECT_EQ(run("root-keygen --out " + (dir / "new").string()), 0);
  EXPECT_EQ(::access((dir / "new" / "root-signing.key").c_str(), F_OK), 0);
  EXPECT_NE(run("root-keygen --out " + (dir / "new").string()), 0);  // never overwritten

  // No key list yet: the chain check says so.
  EXPECT_EQ(chain_findings(rel).size(), 1u);
  // Both keys are listed, so the release signed with A above stays valid and the chain has no
  // findings.
  EXPECT_EQ(run("delegate --root-key " + root1 + " --version 1 --release-key " + a_pub +
                " --release-key " + b_pub + " " + r),
            0);
  auto list = verify_key_list({1, {keys().root1}}, test::read_file(rel / "keys.json"),
                              test::read_file(rel / "keys.json.sig"), 0, now_s());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list.value().keys.size(), 2u);
  // No lifetime is given on the command line, so this pins the default near 30 days. A day of
  // 86400 seconds on either side leaves room for the time the test takes.
  EXPECT_GT(list.value().expires, now_s() + 29 * 86400);
  EXPECT_LT(list.value().expires, now_s() + 31 * 86400);
  EXPECT_EQ(chain_findings(rel), std::vector<std::string>{});

  // A version not above the folder's, and a root key that is not the newest root.
  EXPECT_EQ(run("delegate --root-key " + root1 + " --version 1 --release-key " + a_pub + " " + r),
            1);
  // The folder is still at root 1, so the next root must be version 2; a jump to 3 would leave a
  // gap.
  EXPECT_EQ(
      run("rotate-root --root-key " + root1 + " --new-root-key " + root2 + " --version 3 " + r), 1);
  EXPECT_EQ(
      run("rotate-root --root-key " + root1 + " --new-root-key " + root2 + " --version 2 " + r), 0);
  // The command that just worked is refused the second time: root 1 is no longer the newest root,
  // and version 2 is taken.
  EXPECT_EQ(
      run("rotate-root --root-key " + root1 + " --new-root-key " + root2 + " --version 2 " + r), 1);
  // The rotation leaves keys.json signed by the old root: launchers refuse it, so does check.
  ASSERT_EQ(chain_findings(rel).size(), 1u);
  EXPECT_NE(chain_findings(rel)[0].find("keys.json: launchers refuse it"), std::string::npos);
  // Version 2 would be high enough for the list, so what gets this refused is the old root's key;
  // the same command with root 2 passes next.
  EXPECT_EQ(run("delegate --root-key " + root1 + " --version 2 --release-key " + b_pub + " " + r),
            1);
  EXPECT_EQ(run("delegate --root-key " + root2 + " --version 2 --release-key " + b_pub + " " + r),
            0);
  // release.json is signed by A, which the new list no longer names.
  ASSERT_EQ(chain_findings(rel).size(), 1u);
  EXPECT_NE(chain_findings(rel)[0].find("release.json.sig: not a signature"), std::string::npos);
  // Signing again with B, the one key still listed, closes the chain without a new key list.
  ASSERT_TRUE(publish::sign_release(rel, keys().b, 11, 30).ok());
  EXPECT_EQ(chain_findings(rel), std::vector<std::string>{});
  // The command line reads the root file and the folder the same way.
  EXPECT_EQ(run("check " + r + " --root-keys " + (dir / "missing.pub").string()), 1);

  std::vector<ReleaseKey> delegated;
  // Starting from root 1 alone, the check follows root-2.json to the list and hands back its
  // single key, B.
  EXPECT_TRUE(publish::check_delegation(rel, {keys().root1}, delegated).empty());
  ASSERT_EQ(delegated.size(), 1u);
  EXPECT_EQ(delegated[0].raw, keys().b_pub.raw);
  // A gap in the root files is named.
  fs::rename(rel / "root-2.json", rel / "root-3.json");
  // Root files are followed one version at a time. With root-2.json gone the walk stops at root 1,
  // and root-3.json is reported instead of being skipped in silence.
  auto findings = publish::check_delegation(rel, {keys().root1}, delegated);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find("root-3.json: launchers never reach it"), std::string::npos);
}

}  // namespace
}  // namespace murvek
