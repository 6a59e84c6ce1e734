#!/usr/bin/python3
# Known answers for the bootstrap's Argon2id key stretching, from two programs
# we did not write: python3-argon2 (RFC 9807's form: 16 zero salt bytes, 64-byte
# output) and Debian's argon2 command (which wants a printable salt).
# Run from this directory: /usr/bin/python3 argon2id_known_answers.py > argon2id_known_answers.txt
import subprocess
from argon2.low_level import Type, hash_secret_raw

PASSES, MEMORY_KIB, LANES, OUT = 3, 65536, 4, 64
ZERO_SALT_INPUT = bytes(range(64))  # stands for an OPRF output
CLI_PASSWORD = b"temporary bootstrap password"
CLI_SALT = "printable-salt-16"

raw = hash_secret_raw(ZERO_SALT_INPUT, bytes(16), time_cost=PASSES, memory_cost=MEMORY_KIB,
                      parallelism=LANES, hash_len=OUT, type=Type.ID, version=19)
print("zero_salt_input", ZERO_SALT_INPUT.hex())
print("zero_salt_output", raw.hex())

cli = subprocess.run(["argon2", CLI_SALT, "-id", "-t", str(PASSES), "-k", str(MEMORY_KIB),
                      "-p", str(LANES), "-l", str(OUT), "-r"],
                     input=CLI_PASSWORD, capture_output=True, check=True)
print("cli_password", CLI_PASSWORD.hex())
print("cli_salt", CLI_SALT.encode().hex())
print("cli_output", cli.stdout.decode().strip())
