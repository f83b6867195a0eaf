#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
"""The soak's judge, fed with records of runs that did and did not keep each promise: a judge
that passes everything would let a long run prove nothing.

    soak_judge_test.py SOURCE_DIR
"""

import contextlib
import io
import os
import shutil
import sys
import unittest
from importlib.machinery import SourceFileLoader

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
soak = SourceFileLoader("soak", os.path.join(SOURCE, "scripts", "soak")).load_module()

T0 = 1_800_000_000.0  # the run's start; every moment below is seconds after it
PID = 4242


def request(at, sequence, answered_after=None):
    lines = [f"{T0 + at:.3f} request {sequence} {PID} 192.168.0.1"]
    if answered_after is not None:
        lines.append(f"{T0 + at + answered_after:.3f} answer {sequence} {T0 + at:.3f}")
    return lines


def power_cycle(at, on_after=2.5, first_off_takes=0.0):
    """The switch record of off, off, on, on from AT; ON_AFTER None: the ons never came."""
    second = at + first_off_takes + 0.5
    lines = [(at, "off", "start plain"), (at + first_off_takes, "off", "done"),
             (second, "off", "start plain"), (second, "off", "done")]
    on_after = None if on_after is None else on_after + first_off_takes
    if on_after is not None:
        lines += [(at + on_after, "on", "start plain"), (at + on_after, "on", "done"),
                  (at + on_after + 0.5, "on", "start plain"), (at + on_after + 0.5, "on", "done")]
    return [f"{T0 + t:.3f} {command} {what}" for t, command, what in lines]


def judged(router_lines, switch_lines, kills=(), memory=(28000, 28500), corrupt=()):
    """The closing line of the judge and its exit status for one made-up run of 400 s."""
    run = soak.Soak(6, 99)
    try:
        with open(os.path.join(run.work, "router.log"), "w") as log:
            log.write("".join(line + "\n" for line in router_lines))
        with open(os.path.join(run.work, "switch.log"), "w") as log:
            log.write("".join(line + "\n" for line in switch_lines))
        run.kills = [(T0 + k, False) for k in kills]
        run.lives = [{"pid": PID, "start": T0, "end": T0 + 400, "killed": False,
                      "baseline_kb": memory[0], "end_kb": memory[1]}]
        run.corrupt = [(T0 + at, why) for at, why in corrupt]
        run.end_time = T0 + 400
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = run.judge({"start": T0, "segments": [], "events": []})
        closing = [l for l in output.getvalue().splitlines() if l.startswith("soak: ") and "checks" in l]
        return status, closing[0], output.getvalue()
    finally:
        shutil.rmtree(run.work)


class SoakJudge(unittest.TestCase):
    def test_each_broken_promise_is_counted_and_fails_the_run(self):
        answered = request(60, 1, answered_after=0.01)
        cases = [
            # what happened, router record, switch record, kills, memory, expected closing words
            ("a cycle after an answered check", answered + request(120, 2, 0.5),
             power_cycle(130.2), (), (28000, 28500), "1 false power-cycles, 0 missed"),
            ("an answer in 9 s is still an answer", answered + request(120, 2, 9.0),
             power_cycle(130.2), (), (28000, 28500), "1 false power-cycles"),
            ("an off with no check before it", answered, power_cycle(90), (), (28000, 28500),
             "1 false power-cycles"),
            ("a dead check and no cycle", answered + request(120, 2), [], (), (28000, 28500),
             "0 false power-cycles, 1 missed"),
            ("an answer past the watchdog and no cycle", answered + request(120, 2, 11.5), [], (),
             (28000, 28500), "1 missed"),
            ("the ons never came", answered + request(120, 2), power_cycle(130.2, on_after=None),
             (), (28000, 28500), "0 missed, 2 left dark"),
            ("power back only after the fail-safe's limit", answered + request(120, 2),
             power_cycle(130.2, on_after=36), (), (28000, 28500), "2 left dark"),
            ("memory grown by more than 2 MB", answered, [], (), (28000, 30100), "1 leaks"),
        ]
        for what, router, switch, kills, memory, words in cases:
            with self.subTest(what):
                status, closing, output = judged(router, switch, kills, memory)
                self.assertIn(words, closing, output)
                self.assertEqual(status, 1, output)
                self.assertIn("seed 99", output)

    def test_runs_that_kept_every_promise_pass(self):
        answered = request(60, 1, answered_after=0.01)
        cases = [
            ("a dead check cycled 10 s later", answered + request(120, 2), power_cycle(130.2), ()),
            ("a slow first off and its second are one cycle", answered + request(120, 2),
             power_cycle(130.2, first_off_takes=7.0), ()),
            ("a dead check while the program was killed", answered + request(120, 2), [], (125,)),
            ("an answer right at the watchdog proves nothing either way",
             answered + request(120, 2, 9.9), power_cycle(130.2), ()),
            ("a dead check too near the end to judge", answered + request(350, 2), [], ()),
        ]
        for what, router, switch, kills in cases:
            with self.subTest(what):
                status, closing, output = judged(router, switch, kills)
                self.assertEqual(status, 0, output)
                self.assertIn("0 false power-cycles, 0 missed, 0 left dark, 0 corrupt state, 0 leaks",
                              closing)

    def test_a_state_file_that_does_not_parse_is_a_violation_named_by_its_moment(self):
        status, closing, output = judged(request(60, 1, 0.01), [],
                                         corrupt=[(70, "state file does not parse (no end line)")])
        self.assertEqual(status, 1)
        self.assertIn("1 corrupt state", closing)
        self.assertIn("(+70 s), seed 99: state file does not parse", output)

    def test_the_state_reader_accepts_only_what_the_writer_writes(self):
        written = ("# routerkeeper switch state, rewritten on every command\nserial = 3\n"
                   "last_sent = 2\nlast_attempt = 1\nlast_attempt_ok = 0\nfailsafe = 77\nend = 1\n")
        self.assertIsNone(soak.state_problem(written))
        self.assertIsNone(soak.state_problem(written.replace("failsafe = 77\n", "")))
        for broken in (written[:-1], written[: len(written) // 2], "", written.replace("end = 1\n", ""),
                       written.replace("last_sent = 2", "last_sent = 3"),
                       written.replace("serial = 3", "serial = -3"),
                       written + "serial = 4\n", written.replace("serial = 3\n", "serial = 3\nserial = 3\n")):
            with self.subTest(broken=broken):
                self.assertIsNotNone(soak.state_problem(broken))


if __name__ == "__main__":
    unittest.main()
