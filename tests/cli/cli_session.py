"""End-to-end tests of the program: session."""

from cli_test import CliCase


class Session(CliCase):
    pass
