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
        # Not ended by SIGXFSZ: the failed write is reported, once, with its
        # path and cause, though records still queued fail as well.
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("Render failed\n", err)
        self.assertIn("\nCannot write to render state file 'limited.qel-state': File too large\n", err)
        self.assertEqual(err.count("Cannot write to render state file"), 1, err)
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

    def test_standard_output_is_refused_for_exr_before_any_work(self):
        r = self.run_qeltrace("scene.qel", "+W16", "+H8", "+FE", "+O-")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err.count("Output to STDOUT/STDERR not supported for selected file format"), 1, r)
        self.assertNotIn(PARSING, r.err, r)
        self.assertEqual(r.out, "", r)
        self.assertEqual(sorted(os.listdir(self.dir)), ["home", "scene.qel", "tmp"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_refused_start_prints_its_reason_after_the_banner(self):
        # The banner and the reason are added one right after the other,
        # often within one millisecond: they still print in that order.
        last_banner_line = self.run_qeltrace("help").err.split("Support libraries used by Vantor:\n")[1]
        last_banner_line = last_banner_line.split("\n\n")[0].split("\n")[-1]
        for _ in range(5):
            r = self.run_qeltrace("scene.qel", "+W0", "+H16")
            self.assertEqual(r.code, 1, r)
            reason = "\nImage width and height must be at least 1\n"
            self.assertIn(reason, r.err, r)
            self.assertLess(r.err.index(last_banner_line), r.err.index(reason), r)

    # -----------------------------------------------------------------------
    # Names that are not valid UTF-8

    def test_default_ini_under_a_home_that_is_not_utf8_is_skipped(self):
        home = os.path.join(os.fsencode(self.dir), b"h\xff")
        for folder in (b"", b"/.config"):
            os.makedirs(home + folder + b"/Qeltrace 3.7 Unofficial", exist_ok=True)
            with open(home + folder + b"/Qeltrace 3.7 Unofficial/qeltrace.ini", "w") as f:
                f.write("Input_File_Name=scene.qel\nOutput_File_Name=home.png\n")
        self.env["HOME"] = os.fsdecode(home)
        r = self.run_qeltrace()
        self.assertEqual(r.code, 1, r)
        for folder in ("", "/.config"):
            self.assertIn("%s: ignoring default INI file '%s/h\\xFF%s/Qeltrace 3.7 Unofficial/qeltrace.ini', "
                          "whose name is not valid UTF-8\n" % (TITLE, self.dir, folder), r.err, r)
        self.assertIn(cli_test.NO_SOURCE, r.err, r)
        self.assertNotIn("using default", r.out, r)
        self.assertFalse(os.path.exists(self.path("home.png")))

    def test_a_config_folder_that_is_not_utf8_counts_as_unset(self):
        config = os.path.join(os.fsencode(self.dir), b"c\xfe")
        for base in (config, os.fsencode(self.home) + b"/.config"):
            os.makedirs(base + b"/Qeltrace 3.7 Unofficial")
            with open(base + b"/Qeltrace 3.7 Unofficial/qeltrace.ini", "w") as f:
                f.write("Input_File_Name=scene.qel\nWidth=8\nHeight=8\nOutput_File_Name=config.png\n")
        self.env["XDG_CONFIG_HOME"] = os.fsdecode(config)
        r = self.run_qeltrace()
        self.assertSuccess(r)
        self.assertIn("ignoring default INI file '%s/c\\xFE/Qeltrace 3.7 Unofficial/qeltrace.ini'" % self.dir,
                      r.err, r)
        self.assertEqual(r.out, "using default qeltrace.ini file at ~/.config/Qeltrace 3.7 Unofficial/\n", r)
        self.assertTrue(os.path.exists(self.path("config.png")))

    def test_benchmark_library_path_that_is_not_utf8_is_refused_by_name(self):
        r = self.run_qeltrace("benchmark", os.fsdecode(b"+L/lib\xff/x"), stdin=b"")
        self.assertEqual(r.code, 1, r)
        self.assertIn("\nLibrary path '/lib\\xFF/x' is not valid UTF-8.\n", r.err, r)
        self.assertNotIn(PARSING, r.err, r)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_temporary_folder_that_is_not_utf8_counts_as_unset(self):
        # The benchmark's files then go to /tmp, named as they are, and are
        # removed again.
        odd = os.path.join(os.fsencode(self.dir), b"t\xff")
        os.mkdir(odd)
        self.env["TMPDIR"] = os.fsdecode(odd)
        r = self.cancelled_benchmark(answer=None)
        created = re.findall(r"%s: creating (\S+)\n" % TITLE, r.err)
        self.assertEqual(len(created), 2, r)
        for name in created:
            self.assertTrue(name.startswith("/tmp/qeltempfile"), r)
            self.assertIn("%s: removing %s\n" % (TITLE, name), r.err, r)
            self.assertFalse(os.path.exists(name), name)
        self.assertEqual(os.listdir(odd), [])

    # -----------------------------------------------------------------------
    # Options

    def test_many_library_paths_are_read_in_linear_time_each_once_in_order(self):
        # Comparing each path with all earlier ones took seconds for this
        # many; the time-out only guards against a hang. The options as
        # written by Create_Ini show the list that the render uses.
        lines = ["Input_File_Name=scene.qel", "Width=8", "Height=8", "Output_File_Name=many.png",
                 "Create_Ini=written.ini"]
        paths = ["/lib/p%d/" % i for i in range(20000)]
        for i, p in enumerate(paths):
            lines.append("Library_Path=" + p)
            if i % 1000 == 999:
                lines.append("Library_Path=" + paths[i // 2])
        self.write("libs.ini", "\n".join(lines) + "\n")
        r = self.run_qeltrace("libs.ini", "+L/lib/p7/", "+L/lib/last/", timeout=120)
        self.assertSuccess(r)
        written = [l for l in self.read("written.ini").decode().split("\n") if l.startswith("Library_Path=")]
        self.assertEqual(written, ['Library_Path="%s"' % p for p in paths + ["/lib/last/"]])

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
        # The settings come before the prompt, where the run is cancelled.
        proc = self.start_qeltrace("benchmark")
        seen = self.wait_for_text(proc, "Press <Enter> to continue or <Ctrl-C> to abort.\n\t\t")
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
        benchmark = self.finish(proc, seen)
        self.assertEqual(version.code, 0, version)
        self.assertEqual(benchmark.code, 2, benchmark)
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
