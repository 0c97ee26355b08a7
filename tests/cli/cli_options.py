"""End-to-end tests of the program: options."""

import errno
import os
import threading
import time

from cli_test import CliCase, png_size

SMALL = ["+W8", "+H6"]


class Options(CliCase):
    # A generous guard: a render of the small scene takes well under a second.
    PIPE_TIMEOUT = 60

    def listing(self):
        """The names in the case's folder, as bytes, without the fixed ones."""
        return set(os.listdir(os.fsencode(self.dir))) - {b"home", b"tmp", b"scene.qel"}

    # File names

    def test_every_valid_utf8_name_round_trips(self):
        for name in ("\U0001F600.png", "sc\u00e8ne-\u20ac.png", "\u4e2d.png"):
            with self.subTest(name=name):
                r = self.run_qeltrace("+Iscene.qel", *SMALL, "+O" + name)
                self.assertSuccess(r)
                self.assertEqual(self.listing(), {name.encode("utf-8")}, r)
                os.remove(self.path(name))

    def test_a_scene_with_a_non_ascii_name_opens(self):
        for name in ("sc\u00e9ne.qel", "\U0001F600.qel"):
            with self.subTest(name=name):
                self.write(name, open(self.path("scene.qel")).read())
                r = self.run_qeltrace(name, *SMALL)
                self.assertSuccess(r)
                image = name[:-4] + ".png"
                self.assertEqual(png_size(self.read(image)), (8, 6))

    def test_invalid_utf8_names_are_refused_by_name(self):
        cases = [
            (b"+O\xff.png", "File name '\\xFF.png' for switch 'O' is not valid UTF-8.\n"),
            (b"+O\xfe.png", "File name '\\xFE.png' for switch 'O' is not valid UTF-8.\n"),
            (b"+Oa\xe9b.png", "File name 'a\\xE9b.png' for switch 'O' is not valid UTF-8.\n"),
            (b"Output_File_Name=\xed\xa0\x80.png",
             "File name '\\xED\\xA0\\x80.png' for option 'Output_File_Name' is not valid UTF-8.\n"),
            (b"Library_Path=inc\xff", "Library path 'inc\\xFF' is not valid UTF-8.\n"),
            (b"+Linc\xff", "Library path 'inc\\xFF' is not valid UTF-8.\n"),
        ]
        for arg, message in cases:
            with self.subTest(arg=arg):
                r = self.run_qeltrace("+Iscene.qel", *SMALL, arg)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err.count(message), 1, r)
                self.assertIn("\nFailed to start render: Failed to parse command-line option\n", r.err, r)
                self.assertEqual(self.listing(), set(), r)

    def test_a_latin1_scene_name_is_refused_not_mangled(self):
        with open(os.path.join(os.fsencode(self.dir), b"sc\xe9ne.qel"), "w") as f:
            f.write(open(self.path("scene.qel")).read())
        for arg in (b"sc\xe9ne.qel", b"+Isc\xe9ne.qel"):
            with self.subTest(arg=arg):
                r = self.run_qeltrace(arg, *SMALL)
                self.assertEqual(r.code, 1, r)
                self.assertIn("File name 'sc\\xE9ne.qel'", r.err, r)
                self.assertIn(" is not valid UTF-8.\n", r.err, r)
                self.assertNotIn(PARSING_BANNER, r.err, r)
                self.assertEqual(self.listing(), {b"sc\xe9ne.qel"}, r)

    # Messages

    def test_an_option_error_is_printed_once(self):
        r = self.run_qeltrace("scene.qel", *SMALL, "Bogus=1")
        self.assertEqual(r.code, 1, r)
        message = ("Cannot process command-line at 'Bogus=1' due to a parse error.\n"
                   "This is not a valid command-line. Check the command-line for syntax errors, correct them, "
                   "and try again.\n"
                   "Valid command-line switches are explained in detail in the reference part of the "
                   "documentation.\n")
        self.assertEqual(r.err.count("Cannot process command-line"), 1, r)
        self.assertIn(message, r.err, r)

    def test_an_obsolete_keyword_gives_a_notice_and_the_render_goes_on(self):
        notice = ("INI option 'Buffer_Output' is no longer used and will result in an error in future "
                  "versions of QelTrace.\n")
        self.write("old.ini", "Buffer_Output=on\n")
        for args in (["Buffer_Output=on"], ["old.ini"]):
            with self.subTest(args=args):
                r = self.run_qeltrace("+Iscene.qel", *SMALL, "+Oold.png", *args)
                self.assertSuccess(r)
                self.assertEqual(r.err.count(notice), 1, r)
                self.assertEqual(png_size(self.read("old.png")), (8, 6))
                os.remove(self.path("old.png"))

    # The output folder

    def test_an_output_folder_that_cannot_be_written_is_refused_before_the_parse(self):
        self.write("afile", "x")
        cases = [("/nonexistent/dir/x.png", "'/nonexistent/dir': No such file or directory"),
                 ("nosuch/x.png", "'nosuch': No such file or directory"),
                 ("nosuch/", "'nosuch': No such file or directory"),
                 ("afile/x.png", "'afile': Not a directory")]
        for output, text in cases:
            with self.subTest(output=output):
                r = self.run_qeltrace("+Iscene.qel", *SMALL, "+O" + output)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err.count("Cannot write to output folder " + text + "\n"), 1, r)
                self.assertNotIn(PARSING_BANNER, r.err, r)
                self.assertEqual(self.listing(), {b"afile"}, r)

        # Without output to a file, or to a standard stream, no folder counts.
        for extra in (["-F", "+Onosuch/x.png"], ["+O-"]):
            with self.subTest(extra=extra):
                r = self.run_qeltrace("+Iscene.qel", *SMALL, *extra)
                self.assertSuccess(r)
                self.assertNotIn("output folder", r.err, r)

        # Without an output name the image goes beside the scene, and a scene
        # folder that is not there is the scene's error.
        r = self.run_qeltrace("+Inosuch/scene.qel", *SMALL)
        self.assertEqual(r.code, 1, r)
        self.assertNotIn("output folder", r.err, r)
        self.assertIn(PARSING_BANNER, r.err, r)

    # Declarations

    def test_declared_values_reach_the_scene_as_numbers_or_strings(self):
        probes = {"float": '#debug concat("float ", str(V, 0, 2), "\\n")',
                  "string": '#debug concat("string [", V, "]\\n")',
                  "undefined": ""}
        cases = [
            # (where, declaration, what the scene sees)
            ("ini", "Declare=V=2.5", "float 2.50"),
            ("ini", 'Declare=V="hello world"', "string [hello world]"),
            ("ini", "Declare=V='single quoted'", "string [single quoted]"),
            ("ini", 'Declare=V=""', "string []"),
            ("ini", "Declare=V=", "undefined"),
            # The shell's quotes keep the double quotes in the argument.
            ("arg", 'Declare=V="hello world"', "string [hello world]"),
            ("arg", "Declare=V=-4", "float -4.00"),
            # A string is never read as scene code.
            ("arg", 'Declare=V="a\\b #declare X = 1;"', "string [a\\b #declare X = 1;]"),
            ("ini", "Declare=V='say \"hi\" #declare X = 1;'", 'string [say "hi" #declare X = 1;]'),
        ]
        for where, declaration, seen in cases:
            with self.subTest(where=where, declaration=declaration):
                self.write("probe.qel", "#version 3.7;\nglobal_settings { assumed_gamma 1 }\n"
                           "#ifndef (V) #debug \"undefined\\n\" #else %s #end\n"
                           "#ifdef (X) #debug \"X declared\\n\" #end\n" % probes[seen.split(" ")[0]])
                if where == "ini":
                    self.write("decl.ini", declaration + "\n")
                    source = "decl.ini"
                else:
                    source = declaration
                r = self.run_qeltrace("+Iprobe.qel", *SMALL, "-F", source)
                self.assertSuccess(r)
                self.assertIn("\n" + seen + "\n", r.err, r)
                self.assertNotIn("X declared", r.err, r)

    # Named pipes

    def test_a_scene_from_a_named_pipe_is_read_once_a_writer_comes(self):
        # The existence check must neither wait for a writer nor take the
        # writer's data: only the scene read opens the pipe.
        fifo = self.path("piped.qel")
        os.mkfifo(fifo)
        scene = open(self.path("scene.qel"), "rb").read()
        proc = self.start_qeltrace("+Ipiped.qel", *SMALL, "+Opiped.png")
        wrote = []

        def writer():
            deadline = time.monotonic() + self.PIPE_TIMEOUT
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as e:
                    if e.errno != errno.ENXIO:
                        raise
                    time.sleep(0.02)  # no reader yet
                    continue
                os.set_blocking(fd, True)
                os.write(fd, scene)
                os.close(fd)
                wrote.append(True)
                return

        t = threading.Thread(target=writer)
        t.start()
        try:
            out, err = proc.communicate(timeout=self.PIPE_TIMEOUT)
        except BaseException:
            proc.kill()
            proc.communicate()
            raise
        finally:
            t.join()
        err = err.decode("utf-8", "replace")
        self.assertEqual(wrote, [True], err)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("Vantor finished\n", err)
        self.assertEqual(png_size(self.read("piped.png")), (8, 6))


PARSING_BANNER = "==== [Parsing...]"
