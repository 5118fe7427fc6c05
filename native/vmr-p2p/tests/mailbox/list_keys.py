"""Lists a bucket's keys under a prefix with botocore, as any S3 client would.

    list_keys.py ENDPOINT BUCKET PREFIX CA_FILE

Prints one JSON list of the keys.
"""
import json
import sys

import botocore.session
from botocore.config import Config

endpoint, bucket, prefix, ca = sys.argv[1:5]
s = botocore.session.get_session()
c = s.create_client("s3", region_name="us-east-1", endpoint_url=endpoint, verify=ca,
                    aws_access_key_id="test", aws_secret_access_key="test",
                    config=Config(s3={"addressing_style": "path"}))
r = c.list_objects_v2(Bucket=bucket, Prefix=prefix)
print(json.dumps([o["Key"] for o in r.get("Contents", [])]))
