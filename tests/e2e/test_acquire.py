"""Fetching, authenticating and parsing the manifest, and the HTTP answers around it."""

import re

import pytest

from support.harness import UP_TO_DATE, DONE, assert_failed, crash_entries, failure_message
from support.release import BOM, Layout, ManifestEdits, SignatureEdits, new_key, split_lines

USING_VERSIONED = "Using manifest: manifest-1.2.0.json"
USING_FALLBACK = "Using manifest: manifest.json"


def assert_up_to_date(result, using=USING_VERSIONED):
    assert result.status == 0, result.describe()
    assert result.after_banner[:3] == [using, "Remote game version: 1.2.0", UP_TO_DATE], result.describe()
    assert result.lines[-1] == DONE
    assert result.crash_log is None


def names(server):
    """What was asked for: the index first, then the rest. A manifest and its signature are asked
    for together, so the order in which they arrive is not fixed: they are listed sorted."""
    got = [r.name for r in server.requests()]
    return got[:1] + sorted(got[1:])


# ---- the acquisition decision table --------------------------------------------------------------

def test_index_and_fallback_both_404(server, run_updater, expected):
    result = run_updater()
    assert_failed(result, expected.banner(),
                  f"get index.json failed: GET {expected.url('index.json')}: 404 Not Found; "
                  f"fallback manifest.json failed: GET {expected.url('manifest.json')}: 404 Not Found")
    # The signature was asked for with its manifest; the manifest's error is the one reported.
    assert names(server) == ["index.json", "manifest.json", "manifest.sig"]
    assert not result.temp_root.exists()


@pytest.mark.parametrize("index", [
    b"<html><body>Welcome</body></html>",
    b"{}",
    b'{"latest": ""}',
    b'{"latest": null, "releases": []}',
    b"\xef\xbb\xbf{\"latest\": \"1.2.0\"}",
    b'{"latest": 12}',
], ids=["html", "empty-object", "latest-empty", "latest-null", "bom", "latest-number"])
def test_unusable_index_uses_fallback_pair(server, publish, run_updater, index):
    publish({}, layout=Layout(index=index, versioned=False))
    result = run_updater()
    assert_up_to_date(result, USING_FALLBACK)
    assert names(server) == ["index.json", "manifest.json", "manifest.sig"]


@pytest.mark.parametrize("index", [b"{}", b"<html></html>"], ids=["empty-object", "html"])
def test_unusable_index_and_missing_fallback_reports_only_the_fallback(server, publish, run_updater,
                                                                       expected, index):
    publish({}, layout=Layout(index=index, versioned=False, fallback=False))
    assert_failed(run_updater(), expected.banner(), f"GET {expected.url('manifest.json')}: 404 Not Found")


def test_failed_index_with_fallback_pair_succeeds(server, publish, run_updater):
    publish({}, layout=Layout(versioned=False))
    server.fault("index.json", status=503)
    assert_up_to_date(run_updater(), USING_FALLBACK)
    assert names(server) == ["index.json", "manifest.json", "manifest.sig"]


def test_index_keys_ignore_letter_case(server, publish, run_updater):
    publish({}, layout=Layout(index={"LATEST": "1.2.0", "Releases": [], "unknown": {"a": 1}}, fallback=False))
    assert_up_to_date(run_updater())


def test_missing_versioned_manifest_has_no_fallback(server, publish, run_updater, expected):
    publish({}, layout=Layout(versioned=False))  # index names 1.2.0; only manifest.json exists
    assert_failed(run_updater(), expected.banner(), f"GET {expected.url('manifest-1.2.0.json')}: 404 Not Found")
    assert names(server) == ["index.json", "manifest-1.2.0.json", "manifest-1.2.0.sig"]


def test_missing_versioned_signature_has_no_fallback(server, publish, run_updater, expected):
    publish({})
    (server.root / "manifest-1.2.0.sig").unlink()
    assert_failed(run_updater(), expected.banner(), f"GET {expected.url('manifest-1.2.0.sig')}: 404 Not Found")
    assert names(server) == ["index.json", "manifest-1.2.0.json", "manifest-1.2.0.sig"]


def test_failed_index_and_failed_fallback_signature_report_only_the_signature(server, publish, run_updater,
                                                                              expected):
    publish({}, layout=Layout(index=None, versioned=False))
    (server.root / "manifest.sig").unlink()
    assert_failed(run_updater(), expected.banner(), f"GET {expected.url('manifest.sig')}: 404 Not Found")
    assert names(server) == ["index.json", "manifest.json", "manifest.sig"]


# ---- signature ---------------------------------------------------------------------------------------

def change_one_byte(data: bytes) -> bytes:
    at = data.index(b'"version"') + 1
    return data[:at] + b"V" + data[at + 1:]


@pytest.mark.parametrize("options, message", [
    (dict(signature=SignatureEdits(key=new_key())), "manifest signature invalid"),
    (dict(manifest=ManifestEdits(after_sign=change_one_byte)), "manifest signature invalid"),
    (dict(manifest=ManifestEdits(after_sign=lambda b: b + b"\n")), "manifest signature invalid"),
    (dict(signature=SignatureEdits(text="")), "manifest signature invalid"),
    (dict(signature=SignatureEdits(edit=lambda t: t[:-4])), "manifest signature invalid"),  # 63 bytes
    (dict(signature=SignatureEdits(key=new_key()), manifest=ManifestEdits(text=b"not json at all")),
     "manifest signature invalid"),
    (dict(signature=SignatureEdits(edit=lambda t: "\ufeff" + t)),
     "bad manifest .sig (base64): illegal base64 data at input byte 0"),
], ids=["other-key", "byte-changed", "line-feed-added", "empty-sig", "short-sig", "unsigned-garbage", "sig-bom"])
def test_bad_signature_stops_after_using_line_without_work_areas(server, publish, run_updater, expected,
                                                                 options, message):
    publish({"a.txt": b"content"}, **options)
    result = run_updater()
    assert_failed(result, expected.banner(), message, before=[USING_VERSIONED])
    assert not result.temp_root.exists()
    assert server.count("chunks/*") == 0


@pytest.mark.parametrize("sig_edit", [
    split_lines(20),
    split_lines(64, "\n"),
    lambda t: t + "\n",
    lambda t: " \t\r\n" + t + "\r\n \n",
], ids=["crlf-lines", "lf-lines", "trailing-line-feed", "surrounding-space"])
def test_signature_text_layout_still_verifies(server, publish, run_updater, sig_edit):
    publish({}, signature=SignatureEdits(edit=sig_edit))
    assert_up_to_date(run_updater())


# ---- manifest reading ----------------------------------------------------------------------------

@pytest.mark.parametrize("edits", [
    ManifestEdits(sizes_as_text=True),
    ManifestEdits(edit_bytes=lambda b: BOM + b),
    ManifestEdits(text=b'{"version": "1.2.0", "files": {}}'),
    ManifestEdits(text=b'{"version": "1.2.0"} {}'),
    ManifestEdits(edit=lambda m: m["files"][0].update(size=12.5)),
], ids=["size-as-text", "bom", "files-object", "trailing-value", "size-fraction"])
def test_signed_manifest_that_does_not_read_fails_with_parse_error(server, publish, run_updater, expected, edits):
    publish({"a.txt": b"content"}, manifest=edits)
    result = run_updater()
    message = failure_message(result)
    assert message.startswith("manifest parse: ") and len(message) > len("manifest parse: "), message
    assert result.lines[:-2] == expected.banner() + [USING_VERSIONED]
    assert not result.temp_root.exists()


def test_manifest_keys_in_other_case_and_unknown_keys_read(server, publish, run_updater, game):
    files = {"a.txt": b"same"}
    (game / "a.txt").write_bytes(b"same")

    def extras(m):
        m["extra"] = {"nested": [1, 2]}
        m["files"][0]["unknown"] = True
        m["files"][0]["chunks"][0]["note"] = "x"
        m["self"] = None

    renamed = {"files": "Files", "sha256": "SHA256", "version": "VERSION"}
    publish(files, manifest=ManifestEdits(edit=extras, rename_keys=renamed))
    assert_up_to_date(run_updater())


# ---- the built-in key ----------------------------------------------------------------------------

def test_key_of_31_bytes_fails_after_the_three_requests(server, publish, run_updater, expected):
    publish({})
    result = run_updater("key31")
    assert_failed(result, expected.banner(), "load pubkey: bad pubkey length: 31", before=[USING_VERSIONED])
    assert names(server) == ["index.json", "manifest-1.2.0.json", "manifest-1.2.0.sig"]


@pytest.mark.parametrize("variant, message", [
    ("badpoint", "manifest signature invalid"),
    ("nokey", "load pubkey: bad pubkey length: 0"),
])
def test_unusable_built_in_key(server, publish, run_updater, expected, variant, message):
    publish({})
    result = run_updater(variant)
    assert_failed(result, expected.banner(), message, before=[USING_VERSIONED])
    assert not result.temp_root.exists()


# ---- HTTP answers -----------------------------------------------------------------------------------

@pytest.mark.parametrize("fault, status_text", [
    (dict(status=204), "204 No Content"),
    (dict(status=206), "206 Partial Content"),
    (dict(status=304), "304 Not Modified"),
    (dict(status=302), "302 Found"),              # a redirect without Location
    (dict(status=504, reason="Gateway Timeout"), "504 Gateway Timeout"),
    (dict(status=500), "500 Internal Server Error"),
])
def test_answers_other_than_200_fail_with_status_text(server, publish, run_updater, expected, fault, status_text):
    publish({})
    server.fault("manifest-1.2.0.json", **fault)
    assert_failed(run_updater(), expected.banner(), f"GET {expected.url('manifest-1.2.0.json')}: {status_text}")


def test_reason_phrase_as_sent_on_http1_standard_on_h2(server, publish, run_updater, expected):
    publish({})
    server.fault("manifest-1.2.0.json", status=503, reason="Back Soon, Maybe")
    text = "503 Back Soon, Maybe" if "h2" not in server.protocols else "503 Service Unavailable"
    assert_failed(run_updater(), expected.banner(), f"GET {expected.url('manifest-1.2.0.json')}: {text}")


def test_redirects_are_followed(server, publish, run_updater):
    publish({})
    server.fault("index.json", redirects=1)
    server.fault("manifest-1.2.0.json", redirects=9)
    server.fault("manifest-1.2.0.sig", redirects=3, redirect_status=307)
    assert_up_to_date(run_updater())
    assert (server.count("index.json"), server.count("manifest-1.2.0.json"), server.count("manifest-1.2.0.sig")) \
        == (2, 10, 4)


def test_ten_redirects_stop_the_request(server, publish, run_updater, expected):
    publish({})
    server.fault("manifest-1.2.0.json", redirects=10)
    result = run_updater()
    message = failure_message(result)
    original = expected.url("manifest-1.2.0.json")
    # The URL is the one asked for or the tenth redirect's target; the cause is fixed.
    assert message in (f'Get "{original}": stopped after 10 redirects',
                       f'Get "{original}?norv-hop=10&norv-hops=10": stopped after 10 redirects'), message
    assert server.count("manifest-1.2.0.json") == 10
    assert result.lines[:-2] == expected.banner()


def test_gzip_encoded_index_manifest_and_signature_are_decoded(server, publish, run_updater):
    publish({})
    for name in ("index.json", "manifest-1.2.0.json", "manifest-1.2.0.sig"):
        server.fault(name, gzip=True)
    assert_up_to_date(run_updater())
    assert all("gzip" in (r.header("accept-encoding") or "") for r in server.requests())


def test_body_cut_short_is_a_read_error(server, publish, run_updater, expected):
    publish({})
    server.fault("manifest-1.2.0.json", cut_after=20)
    result = run_updater()
    message = failure_message(result)
    assert not message.startswith("GET "), message
    assert result.lines[:-2] == expected.banner()


def test_no_answer_times_out_awaiting_headers(server, publish, run_updater, expected):
    publish({})
    server.fault("manifest-1.2.0.json", hang=True)
    result = run_updater("timeout")
    message = failure_message(result)
    assert message.startswith(f'Get "{expected.url("manifest-1.2.0.json")}": '), message
    assert message.endswith(" (Client.Timeout exceeded while awaiting headers)"), message
    assert result.lines[:-2] == expected.banner()
    assert [m for _, m in crash_entries(result.crash_log)] == [f"Update failed: {message}"]


def test_slow_body_times_out_while_reading(server, publish, run_updater, expected):
    publish({})
    server.fault("manifest-1.2.0.json", slow=0.5, slow_piece=1)
    result = run_updater("timeout")
    message = failure_message(result)
    assert message.endswith(" (Client.Timeout or context cancellation while reading body)"), message
    assert not re.match(r'(Get|GET) ', message), message


@pytest.mark.parametrize("server", ["h2"], indirect=True)
def test_h2_stream_reset_ends_the_fetch_with_a_stream_error(server, publish, run_updater):
    publish({})
    server.fault("manifest-1.2.0.json", reset=2)  # INTERNAL_ERROR, before the head
    message = failure_message(run_updater())
    assert "stream" in message.lower() and "internal_error" in message.lower(), message
    assert server.count("manifest-1.2.0.json") == 1  # the whole-body fetch never retries


def test_trailing_slash_base_url_doubles_the_slash_before_file_names(server, run_updater, expected):
    result = run_updater("slash")
    base = expected.base + "/"
    assert_failed(result, expected.banner(),
                  f"get index.json failed: GET {base}/index.json: 404 Not Found; "
                  f"fallback manifest.json failed: GET {base}/manifest.json: 404 Not Found")
    targets = [r.target for r in server.requests()]
    assert targets[:1] + sorted(targets[1:]) == ["/client//index.json", "/client//manifest.json",
                                                  "/client//manifest.sig"]


@pytest.mark.parametrize("scheme", ["file", "ftp"])
def test_redirect_to_another_scheme_is_not_followed(server, publish, run_updater, expected, tmp_path, scheme):
    rel = publish({})
    local = tmp_path / "manifest.json"  # a valid signed manifest the client must not read from disk
    local.write_bytes(rel.manifest_bytes)
    target = f"file://{local}" if scheme == "file" else "ftp://127.0.0.1:1/manifest.json"
    server.fault("manifest-1.2.0.json", location=target)
    result = run_updater()
    message = failure_message(result)
    assert message.startswith(f'Get "{expected.url("manifest-1.2.0.json")}": '), message
    assert result.lines[:-2] == expected.banner()


def test_latest_with_control_character_gives_unparsable_url_and_no_fallback(server, publish, run_updater,
                                                                            expected):
    publish({}, layout=Layout(latest="1.2\n0"))
    result = run_updater()
    message = failure_message(result)
    assert message.startswith(f'parse "{expected.url("manifest-1.2")}\\n0.json": '), message
    assert names(server) == ["index.json"]


def test_manifest_and_signature_leave_together_and_the_manifest_error_wins(server, publish, run_updater,
                                                                          expected, game):
    publish({})
    # The signature's answer comes first, but as before the manifest's own error is the one reported.
    server.fault("manifest-1.2.0.json", status=503, reason="Service Unavailable", delay=0.5)
    server.fault("manifest-1.2.0.sig", status=404)
    assert_failed(run_updater(), expected.banner(),
                  f"GET {expected.url('manifest-1.2.0.json')}: 503 Service Unavailable")
    server.clear_faults()
    (game / "updater_crash.log").unlink()
    # Both asked for before either answer came: the signature's request did not wait for the manifest.
    server.fault("manifest-1.2.0.json", delay=1.0)
    assert_up_to_date(run_updater())
    manifest, signature = (server.requests(n)[-1] for n in ("manifest-1.2.0.json", "manifest-1.2.0.sig"))
    assert abs(signature.time - manifest.time) < 0.5
