# Known answers for the RFC 3339 times of evidence and context deltas: UTC,
# nanoseconds with the trailing zeros of the fraction (and a bare point)
# dropped, "Z". Each line: Unix nanoseconds, a tab, the text.
import datetime

def fmt(ns):
    secs, frac = divmod(ns, 10**9)
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=secs)
    out = t.strftime('%Y-%m-%dT%H:%M:%S')
    if frac:
        out += ('.%09d' % frac).rstrip('0')
    return out + 'Z'

for ns in [0, 1, 999_999_999, 1_767_323_045_000_000_000, 1_767_323_045_500_000_000,
           1_767_323_045_123_456_780, -1, -1_000_000_000, 951_782_400_000_000_001,
           9_223_372_036_854_775_807]:
    print('%d\t%s' % (ns, fmt(ns)))
