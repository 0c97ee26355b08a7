"""End-to-end tests of the program: user data files written and read by a scene."""

import os
import resource

from cli_test import CliCase


class Files(CliCase):
    def test_a_scene_writes_a_data_file_and_reads_it_back(self):
        self.write("rw.qel", """#version 3.7;
#fopen W "data.txt" write
#write(W, 1.5, ",", <1,2,3>, ",\\"x\\"\\n")
#fclose W
#fopen R "data.txt" read
#read(R, A, B, C)
#debug concat(str(A, 0, 1), " ", vstr(3, B, "/", 0, 0), " ", C, "\\n")
#ifndef (R) #debug "closed\\n" #end
""")
        r = self.run_qeltrace("+Irw.qel", "+W8", "+H8", "+Orw.png")
        self.assertSuccess(r)
        self.assertNotIn("Parse Error", r.err.replace("Possible Parse Error: assumed_gamma", ""), r)
        self.assertEqual(self.read("data.txt"), b'1.5,<1,2,3> ,"x"\n')
        self.assertIn("\n1.5 1/2/3 x\nclosed\n", r.err, r)

    def test_data_files_are_found_along_the_library_paths(self):
        self.write("lib/values", "42")
        self.write("lib.qel", '#version 3.7;\n#fopen R "values" read\n#read(R, V)\n'
                              '#debug concat("value ", str(V, 0, 0), "\\n")\n')
        r = self.run_qeltrace("+Ilib.qel", "+W8", "+H8", "+Olib.png", "+L" + self.path("lib"))
        self.assertSuccess(r)
        self.assertIn("\nvalue 42\n", r.err, r)

        r = self.run_qeltrace("+Ilib.qel", "+W8", "+H8", "+Olib.png")
        self.assertEqual(r.code, 1, r)
        self.assertIn("File 'lib.qel' line 2: Parse Error: Cannot open user file values (read).", r.err, r)

    def test_a_write_outside_the_allowed_folders_is_refused(self):
        target = "/usr/qel_refused_%d.txt" % os.getpid()
        self.write("deny.qel", '#version 3.7;\n\n#fopen W "%s" write\n' % target)
        r = self.run_qeltrace("+Ideny.qel", "+W8", "+H8", "+Odeny.png")
        self.assertEqual(r.code, 1, r)
        # The console wraps the long message: compare without line breaks.
        self.assertIn("File 'deny.qel' line 3: Parse Error: IO Restrictions prohibit write access to '%s'"
                      % target, " ".join(r.err.split()), r)
        self.assertFalse(os.path.exists(target))
        self.assertFalse(os.path.exists(self.path("deny.png")))

    def test_names_are_looked_for_in_the_scene_folder_then_the_library_paths_in_order(self):
        self.write("values", "1")
        self.write("lib1/inlibs", "2")
        self.write("lib2/inlibs", "3")
        # An absolute name is never joined to a library path, even where
        # that would name a file.
        absolute = self.path("gone/values")
        self.write("lib1/" + absolute.lstrip("/"), "4")
        self.write("order.qel", '#version 3.7;\n#fopen R "values" read\n#read(R, A)\n'
                                '#fopen S "inlibs" read\n#read(S, B)\n'
                                '#debug concat("found ", str(A, 0, 0), " ", str(B, 0, 0), " ", '
                                'str(file_exists("%s"), 0, 0), "\\n")\n' % absolute)
        for libs, expected in ((("lib1", "lib2"), "found 1 2 0"), (("lib2", "lib1"), "found 1 3 0")):
            r = self.run_qeltrace("+Iorder.qel", "+W8", "+H8", "+Oorder.png",
                                  *["+L" + self.path(lib) for lib in libs])
            self.assertSuccess(r)
            self.assertIn("\n%s\n" % expected, r.err, r)

    def test_a_data_file_the_disk_refuses_fails_the_render_by_name_and_cause(self):
        # A file-size limit stands in for a full disk; the program ignores
        # the signal that the limit would send, so writes fail with EFBIG.
        def loop(count):
            return '#declare I = 0;\n#while (I < %d) #write(W, "%s\\n") #declare I = I + 1; #end\n' % (count, "x" * 63)
        cases = [
            # (scene after #fopen on line 2, the line of the error)
            (loop(100) + "#fclose W\n", 4),
            # Data the buffer holds fails where it is flushed: at #fclose, or
            # at the end of the scene (its last token) for a file left open.
            (loop(20) + "#fclose W\n", 5),
            (loop(20) + "\n\n", 4),
        ]
        for body, line in cases:
            with self.subTest(line=line, body=body[:30]):
                self.write("full.qel", '#version 3.7;\n#fopen W "data.txt" write\n' + body)
                r = self.run_qeltrace("+Ifull.qel", "+W8", "+H8", "+Ofull.png",
                                      limits={resource.RLIMIT_FSIZE: 1000})
                err = r.err
                self.assertEqual(r.code, 1, err)
                # The console wraps the long message: compare without line breaks.
                self.assertIn("File 'full.qel' line %d: Parse Error: Cannot write to file data.txt: "
                              "File too large Fatal" % line, " ".join(err.split()), err)
                self.assertIn("Render failed\n", err)
                self.assertFalse(os.path.exists(self.path("full.png")))
                self.assertEqual(os.path.getsize(self.path("data.txt")), 1000)
