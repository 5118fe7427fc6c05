"""Signs requests with botocore's S3SigV4Auth at a fixed clock reading.

Reads a JSON list of cases on standard input and writes, for each, the
canonical request, the string to sign and the Authorization header botocore
makes. Runs on the interpreter that has botocore (the first python3 on PATH).
"""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class Recording(S3SigV4Auth):
    def string_to_sign(self, request, canonical_request):
        sts = super().string_to_sign(request, canonical_request)
        self.recorded = (canonical_request, sts)
        return sts


out = []
for c in json.load(sys.stdin):
    url = "https://" + c["host"] + c["path"] + ("?" + c["query"] if c["query"] else "")
    headers = {}
    if c["extra_name"]:
        headers[c["extra_name"]] = c["extra_value"]
    req = AWSRequest(method=c["method"], url=url, headers=headers, data=c["body"].encode())
    when = datetime.datetime.fromtimestamp(c["time"], datetime.timezone.utc).replace(tzinfo=None)
    auth = Recording(Credentials(c["access_key_id"], c["secret_access_key"]), "s3", c["region"])
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=when):
        auth.add_auth(req)
    out.append({
        "canonical_request": auth.recorded[0],
        "string_to_sign": auth.recorded[1],
        "authorization": req.headers["Authorization"],
    })
json.dump(out, sys.stdout)
