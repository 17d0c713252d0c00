// The job mechanism as the operator meets it: the abort question stays open while the job goes
// on, and the job may end before the operator answers.
#include "uitestsupport.h"

#include "jobs/jobthread.h"

#include <QCoreApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace kelmo::uitest {
namespace {

// The scripted operator, who is still reading the abort question when something happens.
class SlowReader : public ScriptedDialogs {
public:
    std::function<void()> whileReading; // runs once, inside the next question

    bool askQuestion(QWidget* parent, const QString& caption, const QString& text) override
    {
        if (auto reading = std::exchange(whileReading, nullptr))
            reading();
        return ScriptedDialogs::askQuestion(parent, caption, text);
    }
};

// A job that works until its gate opens (bounded, so a failing test cannot hang).
std::unique_ptr<FunctionJob> gatedJob(std::shared_future<void> gate)
{
    return std::make_unique<FunctionJob>([gate](Job&) { gate.wait_for(std::chrono::seconds(30)); });
}

// The sales export asks, at its end, whether to clear the sale log and then starts that as the
// next job. An operator who answered "Прервать?" with Yes after the export had ended must not
// see that question inside the abort question, nor have the clearing aborted by the answer.
TEST(JobRunnerTest, AJobEndingDuringTheAbortQuestionIsHandledAfterTheAnswer)
{
    SlowReader dialogs;
    QWidget owner;
    JobRunner runner(&owner);

    std::promise<void> firstGate;
    std::promise<void> nextGate;
    int ends = 0;
    bool endedDuringQuestion = false;
    bool asking = false;
    runner.Start(gatedJob(firstGate.get_future().share()), [&](Job&) {
        ++ends;
        endedDuringQuestion = asking;
        runner.Start(gatedJob(nextGate.get_future().share()), [](Job&) {});
    });
    Job* first = runner.Current();

    dialogs.whileReading = [&] {
        // The job ends while the question is on the screen, and the event loop turns.
        firstGate.set_value();
        ASSERT_TRUE(waitUntil([&] { return first->isFinished(); }));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    dialogs.expectQuestion(QStringLiteral("Прервать выполнение операции?"), true);
    asking = true;
    EXPECT_TRUE(runner.AskAbort());
    asking = false;

    ASSERT_TRUE(waitUntil([&] { return ends == 1; }));
    EXPECT_FALSE(endedDuringQuestion);
    ASSERT_TRUE(runner.Running());
    EXPECT_FALSE(runner.Current()->AbortRequested) << "the answer reached the next job";
    nextGate.set_value();
    EXPECT_TRUE(waitUntil([&] { return !runner.Running(); }));
    EXPECT_EQ(dialogs.pending(), 0);
}

} // namespace
} // namespace kelmo::uitest
