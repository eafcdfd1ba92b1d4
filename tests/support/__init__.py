"""What every test suite shares: the local release server and CONNECT proxy, the test certificates,
the release builder, running programs and reading their output, and the pytest fixtures
(support.fixtures, which each suite's conftest loads as a plugin).

The suites put tests/ on sys.path and import from here: `from support import harness`,
`from support.release import chunk_path`.
"""
