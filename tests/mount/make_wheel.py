#!/usr/bin/env python3
"""Writes kvdemo-1.0-py3-none-any.whl into the directory given: a package
with a console script, made by hand (no network, no build tools)."""
import base64
import hashlib
import sys
import zipfile

FILES = {
    "kvdemo/__init__.py": 'VALUE = 42\n\ndef main():\n    print("kvdemo", VALUE)\n',
    "kvdemo-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: kvdemo\nVersion: 1.0\n",
    "kvdemo-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: kvtest\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    "kvdemo-1.0.dist-info/entry_points.txt": "[console_scripts]\nkvdemo = kvdemo:main\n",
}

record = ""
with zipfile.ZipFile(f"{sys.argv[1]}/kvdemo-1.0-py3-none-any.whl", "w") as z:
    for name, text in FILES.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += f"{name},sha256={digest},{len(data)}\n"
        z.writestr(name, data)
    z.writestr("kvdemo-1.0.dist-info/RECORD", record + "kvdemo-1.0.dist-info/RECORD,,\n")
