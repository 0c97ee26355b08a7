"""End-to-end tests of the program: session."""

import os
import re
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import cli_test
from cli_test import CliCase, DONE, PARSING, RENDERING, TITLE, VERSION


class Session(CliCase):
    def read_until(self, proc, text, timeout=30):
        """Reads standard error until text appears or the program ends:
        (whether it appeared, what was read)."""
        seen = b""
        deadline = time.monotonic() + timeout
        fd = proc.stderr.fileno()
        while text.encode() not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                proc.kill()
                self.fail("timed out waiting for %r; stderr so far:\n%s" % (text, seen.decode()))
            chunk = os.read(fd, 65536)
            if not chunk:
                return False, seen
            seen += chunk
        return True, seen

    # -----------------------------------------------------------------------
    # Signals

    def test_signal_while_options_are_read_ends_the_program_at_once(self):
        # A default INI file long enough that reading it takes a while; the
        # signal comes right after the program said it would read it.
        folder = os.path.join(self.home, "Qeltrace 3.7 Unofficial")
        os.makedirs(folder)
        with open(os.path.join(folder, "qeltrace.ini"), "w") as f:
            f.write("Input_File_Name=scene.qel\nOutput_File_Name=long.png\n")
            f.write("Width=16\n" * 2000000)
        proc = self.start_qeltrace()
        seen = self.wait_for_text(proc, "\nNo arguments on the command line\n")
        proc.send_signal(signal.SIGINT)
        r = self.finish(proc, seen)
        self.assertEqual(r.code, 2, r)
        self.assertIn("\n%s: received signal SIGINT: Interrupt; requested render cancel\n"
                      "Render cancelled by user\n" % TITLE, r.err, r)
        self.assertNotIn(PARSING, r.err, r)
        self.assertFalse(os.path.exists(self.path("long.png")))

    def test_a_render_stuck_on_a_fifo_still_ends(self):
        # A scene that is a FIFO with a writer that never writes: the
        # program refuses it, or its parser waits for ever. Then a first
        # signal asks for the cancel, which cannot complete, and a second
        # one ends the program at once.
        fifo = self.path("stuck.qel")
        os.mkfifo(fifo)
        held = []
        writer = threading.Thread(target=lambda: held.append(os.open(fifo, os.O_WRONLY)), daemon=True)
        writer.start()
        try:
            proc = self.start_qeltrace("stuck.qel", "+W16", "+H16", "+Ostuck.png")
            stuck, seen = self.read_until(proc, PARSING)
            if stuck:
                proc.send_signal(signal.SIGINT)
                stuck, more = self.read_until(proc, "requested render cancel\n")
                seen += more
            if stuck:
                proc.send_signal(signal.SIGINT)
            r = self.finish(proc, seen, timeout=30)
            if stuck:
                self.assertEqual(r.code, 2, r)
                self.assertEqual(r.err.count("received signal SIGINT"), 1, r)
            else:
                self.assertIn(r.code, (1, 2), r)
            self.assertFalse(os.path.exists(self.path("stuck.png")))
        finally:
            if not held:
                # Nobody opened the FIFO for reading: release the writer.
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(10)
            for fd in held:
                os.close(fd)

    def test_file_size_limit_fails_the_write_instead_of_ending_the_program(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        proc = subprocess.run([cli_test.QELTRACE, "scene.qel", "+W200", "+H200", "+FP", "+Olimited.ppm"],
                              cwd=self.dir, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=limit, timeout=60)
        err = proc.stderr.decode("utf-8", "replace")
        # Not ended by SIGXFSZ: the failed write is reported.
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("Render failed\n", err)
        self.assertFalse(os.path.exists(self.path("limited.ppm")))
        # Nothing is left but the render state, kept for a continue.
        left = set(os.listdir(self.dir)) - {"home", "tmp", "scene.qel", "limited.qel-state"}
        self.assertEqual(left, set())
        self.assertEqual(os.listdir(self.tmp), [])

    # -----------------------------------------------------------------------
    # Error texts

    def test_a_refused_start_prints_its_reason_once(self):
        # What every run prints on connecting: the lines of the help text.
        banner = set(self.run_qeltrace("help").err.split("\n"))
        # A name longer than any command-line word comes from an INI file.
        self.write("long.ini", "Output_File_Name=" + "n" * 300000 + ".png\n")
        cases = [["+W0"], ["+W-5"], ["+W100000", "+H100000"], ["+FJ", "+O-"], ["+FE", "+O-"],
                 ["+KFF5", "+SF20"], ["long.ini"]]
        for args in cases:
            with self.subTest(args=" ".join(args)):
                r = self.run_qeltrace("scene.qel", "+H16", *args)
                self.assertEqual(r.code, 1, r)
                self.assertNotIn("Unknown error code", r.err, r)
                self.assertNotIn(PARSING, r.err, r)
                reasons = [l for l in r.err.split("\n") if l.strip() and l not in banner]
                self.assertNotEqual(reasons, [], r)
                for line in reasons:
                    self.assertEqual(r.err.count(line), 1, r)

    def test_each_option_error_is_printed_once(self):
        self.write("bad.ini", "Input_File_Name=scene.qel\nBogus_Key=3\n")
        cases = [(["scene.qel", "+W16", "+H16", "Bogus=1"],
                  "Cannot process command-line at 'Bogus=1' due to a parse error.\n"),
                 (["bad.ini", "+W16"], "Unknown key 'Bogus_Key' in INI file.\n"),
                 (["bad.ini", "+W16"], "Cannot continue to process INI file 'bad.ini' due to a parse error in "
                                       "line 2.\n")]
        for args, text in cases:
            with self.subTest(text=text):
                r = self.run_qeltrace(*args)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err.count(text.rstrip("\n")), 1, r)
                self.assertIn(text, r.err, r)

    def test_create_ini_beside_an_output_image_outside_the_working_folder(self):
        other = tempfile.mkdtemp(prefix="qelout")
        try:
            r = self.run_qeltrace("scene.qel", "+W8", "+H8", "+O" + os.path.join(other, "image.png"),
                                  "Create_Ini=" + os.path.join(other, "options.ini"))
            self.assertSuccess(r)
            self.assertNotIn("IO Restrictions", r.err, r)
            with open(os.path.join(other, "options.ini")) as f:
                self.assertIn("Width=8", f.read())
            self.assertTrue(os.path.exists(os.path.join(other, "image.png")))
        finally:
            shutil.rmtree(other)

    def test_version_and_benchmark_describe_the_build_alike(self):
        settings = re.compile(r"Compilation settings:\n(?:  .*\n){3}")
        version = self.run_qeltrace("version")
        benchmark = self.run_qeltrace("benchmark", stdin=b"")
        self.assertEqual(version.code, 0, version)
        self.assertEqual(benchmark.code, 0, benchmark)
        self.assertTrue(benchmark.err.startswith("%s %s.\n\n" % (TITLE, VERSION)), benchmark)
        described = settings.search(version.err)
        self.assertIsNotNone(described, version)
        self.assertEqual(settings.findall(benchmark.err), [described.group(0)], benchmark)

    # -----------------------------------------------------------------------
    # State lines

    def test_every_state_banner_and_frame_line_comes_in_its_place(self):
        # Tiny frames pass their states quicker than any reader looks: each
        # banner and frame line is printed all the same, in order.
        r = self.run_qeltrace("scene.qel", "+W4", "+H4", "+KFI1", "+KFF3", "+Otiny.png")
        self.assertEqual(r.code, 0, r)
        lines = [l for l in r.err.split("\n") if l.startswith("==== [") or l.startswith("Rendering frame")]
        expected = []
        for frame in (1, 2, 3):
            expected += ["Rendering frame %d of 3" % frame, PARSING.rstrip("\n"), RENDERING.rstrip("\n")]
        expected.append(DONE.rstrip("\n"))
        self.assertEqual(lines, expected, r)
        self.assertLess(r.err.index(DONE), r.err.index("Vantor finished"), r)
