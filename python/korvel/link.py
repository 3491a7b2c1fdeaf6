"""The frame codec of the korvel line protocol, the same code the host tools
and the board tests use (protocol/ in C++), so that a test builds and
checks frames without writing the checksum again.

    link.frame(7, "0A1B")                   # 'S,7,0A1B,C6'
    link.frame(7, "0A1B", "\\r\\n")           # the line to send
    link.check("S,1,0A,4E")                 # 'checksum': the first rule it breaks
    link.check("S,1,0A,4D")                 # None: the board accepts it
    link.expected_reply("S,7,0A1B,C6")      # 'A,7,C6\\r\\n'
    link.parse_ack("A,7,C6\\r\\n")            # (7, 0xC6)

RULES names the rules in the order the board checks them; rule_text(name)
says what one asks of a line.
"""

from korvel._korvel.link import (MAX_LINE, MAX_PAYLOAD_DIGITS, RULES, check, checksum, expected_reply, frame,
                                 parse_ack, rule_text)

__all__ = ["MAX_LINE", "MAX_PAYLOAD_DIGITS", "RULES", "check", "checksum", "expected_reply", "frame", "parse_ack",
           "rule_text"]
