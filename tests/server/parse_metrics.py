#!/usr/bin/python3
# Reads a /metrics text on standard input with the Prometheus client's own parser of the text
# format and prints each sample as "TYPE NAME{LABEL="VALUE",...} VALUE", labels sorted, one a
# line, so that a test can check the parsed figures. Exits 1 with the parser's complaint on
# anything it does not take.
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
            print("%s %s{%s} %r" % (family.type, sample.name, labels, float(sample.value)))
except Exception as e:  # the parser raises ValueError and others on a malformed text
    print("unparsable metrics: %s" % e, file=sys.stderr)
    sys.exit(1)
