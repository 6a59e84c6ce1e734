#!/usr/bin/python3
# Writes state_vector.json: one state frame encoded by Python's json module,
# compact, with "<", ">", "&", U+2028 and U+2029 escaped, members in the
# window protocol's order, "activity" and "version" left out because they are
# empty. state_vector_test in frame_writer_test.cpp builds the same state.
import json

state = {
    "status": "Bereit <Fenster> & \"Sitzung\"",
    "error": "",
    "wormhole_code": "7-\u00fcber-kraut",
    "active": 3,
    "parked": True,
    "account": {
        "unavailable": False,
        "status": "Angemeldet",
        "name": "Erika Muster\\frau",
        "company": "Beispiel GmbH",
        "error": "",
        "token": "tok-1",
        "signed_in": True,
        "signed_out": False,
        "busy": False,
        "cancelable": False,
        "choices": [
            {"index": "1", "label": "Privat", "selected": False},
            {"index": "2", "label": "Beispiel\u2028GmbH \u00e4", "selected": True},
        ],
    },
    "show_sequence": 18446744073709551615,
    "output": "a\tb\r\nc\u2029d",
    "temporary_password": "",
    "footer": "Fu\u00dfzeile \U0001F600",
    "media_permissions": {"screen": "allowed", "input": "required", "audio": "check-on-use",
                          "busy": True},
    "startup": {"persistent_identity": False, "next_persistent_identity": True},
}
text = json.dumps(state, ensure_ascii=False, separators=(",", ":"))
for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    text = text.replace(raw, escaped)
with open("state_vector.json", "wb") as f:
    f.write(text.encode("utf-8") + b"\n")
