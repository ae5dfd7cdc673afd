// The short form of the fault run that every test run includes: one round of 40 s of faults
// with a fixed seed, then quiet and the check. Its output names every wrong path with its
// history and the program's activity log; the same seed repeats it with bench/chaos.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "chaos/chaos_run.h"

namespace brinmoor::chaos {
namespace {

TEST(Chaos, BothSidesConvergeUnderFaultsKillsAndRestarts) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  options.seconds = 40;
  options.roundSeconds = 40;
  options.seed = 20261220;
  // An upper bound only: a loaded machine needed more than a minute to settle this round.
  options.quietSeconds = 240;
  options.out = &std::cout;
  Summary s = RunChaos(options);
  ASSERT_EQ(s.setupError, "");
  EXPECT_EQ(s.rounds, 1);
  EXPECT_GT(s.kills, 0) << "the schedule of this seed kills the program";
  EXPECT_GT(s.faults, 0);
  EXPECT_TRUE(s.quiet) << "the sides never became equal and idle";
  EXPECT_EQ(s.counts.lost, 0);
  EXPECT_EQ(s.counts.corrupted, 0);
  EXPECT_EQ(s.counts.resurrected, 0);
  EXPECT_EQ(s.counts.strayTemp, 0);
  EXPECT_EQ(s.counts.diverged, 0);
  EXPECT_EQ(s.anomalies, 0) << "the program changed an owner's file on its own side";
  EXPECT_EQ(s.sanitizerReports, 0);
  EXPECT_EQ(s.crashes, 0);
  std::cout << SummaryLine(s) << std::endl;
}

}  // namespace
}  // namespace brinmoor::chaos
