#!/usr/bin/env python3
# The example site's CGI program: answers with a page that shows what the server handed it,
# the three variables and the data on its standard input, every value HTML-escaped.
import html
import os
import sys
import urllib.parse

UNDEFINED = "(not defined)"


def shown(text):
    return html.escape(text, quote=True)


def main():
    data = sys.stdin.buffer.read().decode("cp437")
    rows = []
    for name in ("QUERY_STRING", "REQUEST_METHOD", "CONTENT_LENGTH"):
        value = os.environ.get(name)
        rows.append("<tr><th>%s</th><td>%s</td></tr>" % (
            name, UNDEFINED if value is None else "<code>%s</code>" % shown(value)))
    fields = urllib.parse.parse_qsl(data, keep_blank_values=True, encoding="cp437")
    listed = "".join("<li><b>%s</b>: %s</li>" % (shown(name), shown(value))
                     for name, value in fields)
    page = [
        "<html><head><title>What the form sent</title></head>",
        "<body>",
        "<h1>What the form sent</h1>",
        '<p><a href="/">Home</a> | <a href="/FORM.HTM">Back to the form</a></p>',
        "<table border=\"1\">%s</table>" % "".join(rows),
        "<h2>Standard input (%d bytes)</h2>" % len(data),
        "<pre>%s</pre>" % shown(data),
        "<h2>Fields</h2>",
        "<ul>%s</ul>" % listed if listed else "<p>none</p>",
        "</body></html>",
    ]
    sys.stdout.buffer.write("\r\n".join(page).encode("cp437", "replace") + b"\r\n")


main()
