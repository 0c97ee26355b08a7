"""End-to-end tests of the program: resources."""

from cli_test import CliCase


class Resources(CliCase):
    pass
