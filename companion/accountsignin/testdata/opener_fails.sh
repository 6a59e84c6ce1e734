#!/bin/sh
# A browser opener that finds no browser.
exit 1
