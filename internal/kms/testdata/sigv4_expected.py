# Prints the SigV4 headers that provider_test.cpp expects, as python3-botocore
# signs the same requests at the same fixed time. Run: python3 sigv4_expected.py
import datetime, hashlib
from unittest import mock
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
fixed = datetime.datetime(2026, 1, 2, 3, 4, 5)
cases = [
  ("https://kms.eu-central-1.amazonaws.com", "eu-central-1", "", "TrentService.Encrypt",
   '{"KeyId":"alias/pellomar","Plaintext":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}'),
  ("https://kms.us-east-1.amazonaws.com", "us-east-1", "FwoGZXIvYXdzEJr//token==", "TrentService.Decrypt",
   '{"CiphertextBlob":"AQIDBAUGBwgJ"}'),
  ("http://127.0.0.1:4599", "eu-west-3", "", "TrentService.Decrypt", '{"CiphertextBlob":"AQIDBAUGBwgJ"}'),
]
for url, region, token, target, body in cases:
    req = AWSRequest(method="POST", url=url, data=body.encode(), headers={
        "Content-Type": "application/x-amz-json-1.1", "X-Amz-Target": target,
        "X-Amz-Content-Sha256": hashlib.sha256(body.encode()).hexdigest()})
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token or None)
    with mock.patch.object(botocore.auth.datetime, "datetime", wraps=datetime.datetime) as dt:
        dt.utcnow.return_value = fixed
        dt.now.return_value = fixed
        botocore.auth.SigV4Auth(creds, "kms", region).add_auth(req)
    print(url, region, repr(token), target)
    print("  ", req.headers["X-Amz-Date"])
    print("  ", req.headers["Authorization"])
