"""End-to-end tests of the program: options."""

from cli_test import CliCase


class Options(CliCase):
    pass
