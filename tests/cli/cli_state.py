"""End-to-end tests of the program: state."""

from cli_test import CliCase


class State(CliCase):
    pass
