#!/bin/sh
# A packaged program the tests never run.
exit 0
