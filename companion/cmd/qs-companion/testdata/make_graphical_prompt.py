#!/usr/bin/python3
# Writes graphical_reconciliation_prompt.txt: the prompt text the core's
# graphical consent surface reads for a reconciliation, built from its
# written rules with Python's own JSON and time zone code.
import json
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

agent = '<b>"\u00e9\u2028'
name = json.dumps(agent, ensure_ascii=False)
for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    name = name.replace(raw, escaped)
until = datetime.fromtimestamp(1798380000000 / 1000, timezone.utc).astimezone(ZoneInfo("Europe/Berlin"))
lines = [
    "Clean up an interrupted connection attempt?",
    "Allow this agent to maintain this computer?",
    "Agent: " + name,
    "Security code: K7Q2M9XA",
    "Authorized until (local time): " + until.strftime("%d.%m.%Y %H:%M %Z"),
]
with open("graphical_reconciliation_prompt.txt", "w", encoding="utf-8", newline="") as out:
    out.write("\n".join(lines))
