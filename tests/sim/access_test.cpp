// Camera permission and access requests: each completion runs once, on work, after the status
// already says what it answers.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "support/temp_fifo.h"
#include "support/work_thread.h"

namespace pavisto::platform::sim {
namespace {

using pavisto::testing::waitUntil;
using pavisto::testing::TempFifo;
using pavisto::testing::WorkThread;

// Drives the simulated platform's camera permission from a work thread and records what each
// completion sees. A Scenario sets the starting status and how an undecided request is answered:
// at once, or by a later command written to a FIFO. Requester asks on the work thread and stores
// one Answer for each completion call, so a call too many shows as an extra entry. The test thread
// only gets copies, fetched through the work thread.
struct Answer {
    bool granted;
    int statusSeen;  // authorizationStatus() inside the completion
    bool onWork;
    bool afterRequestReturned;
};

// Asks for access from work and records every completion call.
class Requester {
public:
    Requester(WorkThread& work, SimPlatform& platform) : work_(work), platform_(platform) {}

    // Asks from the work thread, as the flag below is meaningful only if the completion would
    // share that thread.
    void request() {
        work_.run([&] {
            // On the heap and shared, since the completion may outlive this lambda. It turns true
            // only after requestAccess has returned, so a completion run from inside the call
            // would record false.
            auto returned = std::make_shared<bool>(false);
            platform_.requestAccess([this, returned](bool granted) {
                answers_.push_back({granted, platform_.authorizationStatus(), work_.isWorkThread(), *returned});
            });
            *returned = true;
        });
    }

    // The copy is made on the work thread, which is also where completions append, so the list
    // needs no lock.
    std::vector<Answer> answers() {
        return work_.run([&] { return answers_; });
    }
    // Waits for at least count answers. A timeout is recorded but does not stop the test, so
    // callers assert the exact size before indexing.
    std::vector<Answer> waitForAnswers(std::size_t count) {
        EXPECT_TRUE(waitUntil([&] { return answers().size() >= count; }));
        return answers();
    }

private:
    WorkThread& work_;
    SimPlatform& platform_;
    std::vector<Answer> answers_;  // work only
};

struct DecidedCase {
    // A plain int, because statuses without a name, such as 7 and -1, must pass through unchanged.
    int permission;
    AccessAnswer access;
    bool granted;
    int statusAfter;
};

class DecidedAccess : public ::testing::TestWithParam<DecidedCase> {};

TEST_P(DecidedAccess, AnswersOnceWithTheStatusAlreadySet) {
    const auto& c = GetParam();
    WorkThread work;
    Scenario scenario;
    scenario.permission = c.permission;
    scenario.access = c.access;
    SimPlatform platform(work.io.get_executor(), scenario);
    EXPECT_EQ(platform.authorizationStatus(), c.permission);
    Requester requester(work, platform);
    requester.request();
    auto answers = requester.waitForAnswers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].granted, c.granted);
    EXPECT_EQ(answers[0].statusSeen, c.statusAfter);
    EXPECT_TRUE(answers[0].onWork);
    EXPECT_TRUE(answers[0].afterRequestReturned) << "the completion must not run inside requestAccess";
    EXPECT_EQ(platform.authorizationStatus(), c.statusAfter);
    // Looks again after the checks, so a completion that was called twice has had more time to
    // show.
    EXPECT_EQ(requester.answers().size(), 1u);
}

// The scripted answer counts only while the status is notDetermined. With any other status here
// the request is answered from the status itself: authorized with deny still grants, and denied
// with grant still refuses.
INSTANTIATE_TEST_SUITE_P(Table, DecidedAccess, ::testing::Values(
    DecidedCase{notDetermined, AccessAnswer::grant, true, authorized},
    DecidedCase{notDetermined, AccessAnswer::deny, false, denied},
    DecidedCase{authorized, AccessAnswer::deny, true, authorized},
    DecidedCase{authorized, AccessAnswer::wait, true, authorized},
    DecidedCase{denied, AccessAnswer::grant, false, denied},
    DecidedCase{restricted, AccessAnswer::grant, false, restricted},
    DecidedCase{7, AccessAnswer::grant, false, 7},
    DecidedCase{-1, AccessAnswer::wait, false, -1}));

class WaitingAccess : public ::testing::TestWithParam<bool> {};

TEST_P(WaitingAccess, WaitsForTheAnswerAndCallsEachCompletionOnce) {
    const bool grant = GetParam();
    TempFifo fifo;
    WorkThread work;
    Scenario scenario;
    scenario.permission = notDetermined;
    scenario.access = AccessAnswer::wait;
    scenario.control = fifo.path;
    SimPlatform platform(work.io.get_executor(), scenario);
    Requester requester(work, platform);
    requester.request();
    // Two requests are left pending before any answer, so the one command below has to complete
    // both.
    requester.request();
    EXPECT_TRUE(requester.answers().empty());
    EXPECT_EQ(platform.authorizationStatus(), notDetermined);

    // The newline is a separate literal because \n inside the raw string would be two plain
    // characters; it ends the command line.
    fifo.write(grant ? R"({"cmd":"answer","decision":"grant"})" "\n" : R"({"cmd":"answer","decision":"deny"})" "\n");
    auto answers = requester.waitForAnswers(2);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        EXPECT_EQ(answer.granted, grant);
        EXPECT_EQ(answer.statusSeen, grant ? authorized : denied);
        EXPECT_TRUE(answer.onWork);
    }

    // A second answer finds nobody waiting; a new request is answered from the status.
    platform.answerAccess(!grant);
    // The answer just given found no completion to run but still moved the status. If the first
    // two requests were granted, this one is refused, and the other way round.
    requester.request();
    answers = requester.waitForAnswers(3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].granted, !grant);
}

INSTANTIATE_TEST_SUITE_P(Answer, WaitingAccess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Grant" : "Deny"; });

TEST(Permission, CommandSetsTheStatusReadFromAnyThread) {
    TempFifo fifo;
    WorkThread work;
    Scenario scenario;
    scenario.control = fifo.path;
    SimPlatform platform(work.io.get_executor(), scenario);
    EXPECT_EQ(platform.authorizationStatus(), authorized);
    fifo.write(R"({"cmd":"permission","status":"restricted"})" "\n");
    // Polled, because the command takes effect some time after the write; the direct setPermission
    // call below is checked at once.
    EXPECT_TRUE(waitUntil([&] { return platform.authorizationStatus() == restricted; }));
    fifo.write(R"({"cmd":"permission","status":12})" "\n");
    EXPECT_TRUE(waitUntil([&] { return platform.authorizationStatus() == 12; }));
    platform.setPermission(notDetermined);
    EXPECT_EQ(platform.authorizationStatus(), notDetermined);
}

TEST(AllowScreenCapture, ReturnsTheScriptedStatus) {
    WorkThread work;
    Scenario scenario;
    // A fresh platform is built for each status, so each one starts from the scenario as it is at
    // that moment.
    EXPECT_EQ(SimPlatform(work.io.get_executor(), scenario).allowScreenCaptureDevices(), 0);
    scenario.allowStatus = -536870212;
    EXPECT_EQ(SimPlatform(work.io.get_executor(), scenario).allowScreenCaptureDevices(), -536870212);
}

}  // namespace
}  // namespace pavisto::platform::sim
