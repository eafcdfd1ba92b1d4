"""Object storage for the publisher's tests: the Ceph S3 gateway that scripts/s3-gateway.sh brings up,
buckets made with an independent client (boto3, never the project's own code), and nginx as a TLS
caching proxy in front of a bucket, the way a CDN fronts one."""

from __future__ import annotations

import json
import os
import subprocess
import uuid
from dataclasses import dataclass
from pathlib import Path

import boto3
from botocore.config import Config

from support.processes import stop_pid

ROOT = Path(__file__).resolve().parents[2]
GATEWAY_SCRIPT = ROOT / "scripts" / "s3-gateway.sh"


@dataclass
class Gateway:
    """A running gateway: its folder and the variables that reach it (AWS_*)."""
    folder: Path
    env: dict

    @staticmethod
    def start(folder: Path) -> "Gateway":
        proc = subprocess.run(["bash", str(GATEWAY_SCRIPT), "start", str(folder)], capture_output=True, text=True,
                              timeout=300)
        if proc.returncode != 0:
            raise RuntimeError(f"s3-gateway.sh start failed:\n{proc.stdout}{proc.stderr}")
        env = dict(line.split("=", 1) for line in (folder / "env").read_text().splitlines() if "=" in line)
        return Gateway(folder, env)

    def stop(self) -> None:
        subprocess.run(["bash", str(GATEWAY_SCRIPT), "stop", str(self.folder)], capture_output=True, timeout=120)

    @property
    def endpoint(self) -> str:
        return self.env["AWS_ENDPOINT_URL"]

    def client(self, **env_overrides):
        env = {**self.env, **env_overrides}
        return boto3.client("s3", endpoint_url=env["AWS_ENDPOINT_URL"], aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                            aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"], region_name=env["AWS_REGION"],
                            config=Config(retries={"max_attempts": 2}))


class Bucket:
    """A bucket of its own for one test, read through boto3."""

    def __init__(self, gateway: Gateway):
        self.gateway = gateway
        self.name = "norv-" + uuid.uuid4().hex[:16]
        self.s3 = gateway.client()
        self.s3.create_bucket(Bucket=self.name)

    def url(self, prefix: str = "") -> str:
        return f"s3://{self.name}/{prefix}" if prefix else f"s3://{self.name}"

    def objects(self, prefix: str = "") -> dict[str, int]:
        """Every object below `prefix`, by key, with its size."""
        out, token = {}, None
        while True:
            args = {"Bucket": self.name, "Prefix": prefix}
            if token:
                args["ContinuationToken"] = token
            page = self.s3.list_objects_v2(**args)
            out.update({o["Key"]: o["Size"] for o in page.get("Contents", [])})
            if not page.get("IsTruncated"):
                return out
            token = page["NextContinuationToken"]

    def read(self, key: str) -> bytes:
        return self.s3.get_object(Bucket=self.name, Key=key)["Body"].read()

    def head(self, key: str) -> dict:
        return self.s3.head_object(Bucket=self.name, Key=key)

    def put(self, key: str, body: bytes) -> None:
        self.s3.put_object(Bucket=self.name, Key=key, Body=body)

    def delete(self, key: str) -> None:
        self.s3.delete_object(Bucket=self.name, Key=key)

    def allow_anyone_to_read(self) -> None:
        """The policy a release bucket needs: anyone may get an object, and do nothing else."""
        policy = {"Version": "2012-10-17", "Statement": [{
            "Effect": "Allow", "Principal": "*", "Action": ["s3:GetObject"],
            "Resource": [f"arn:aws:s3:::{self.name}/*"]}]}
        self.s3.put_bucket_policy(Bucket=self.name, Policy=json.dumps(policy))


NGINX_CONF = """daemon on;
# The workers write the cache into the test's folder, which only its owner may enter.
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  proxy_cache_path {dir}/cache levels=1:2 keys_zone=cdn:8m max_size=1g inactive=10m use_temp_path=off;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    # What players reach: the bucket's objects through a cache that keeps what the store allows.
    location /client/ {{
      proxy_pass {origin}/{bucket}/{prefix};
      proxy_cache cdn;
      proxy_cache_valid 200 10m;
      add_header X-Cache-Status $upstream_cache_status;
    }}
    # The same objects without the cache, as the origin has them now.
    location /direct/ {{
      proxy_pass {origin}/{bucket}/{prefix};
    }}
  }}
}}
"""


class CachingProxy:
    """nginx on 127.0.0.1:`port` with TLS (the test CA's certificate): /client/ serves the bucket's
    `prefix` through a cache, /direct/ without one. Stopped by its process id."""

    def __init__(self, folder: Path, port: int, cert: Path, key: Path, origin: str, bucket: str, prefix: str = ""):
        self.folder, self.port = folder, port
        (folder / "tmp").mkdir(parents=True, exist_ok=True)
        conf = folder / "nginx.conf"
        user = "user root;" if os.geteuid() == 0 else ""
        conf.write_text(NGINX_CONF.format(user=user, dir=folder, port=port, cert=cert, key=key, origin=origin, bucket=bucket,
                                          prefix=prefix + "/" if prefix else ""))
        proc = subprocess.run(["nginx", "-p", str(folder), "-c", str(conf)], capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"nginx did not start: {proc.stderr}")
        self.pid = int((folder / "nginx.pid").read_text())

    def url(self, path: str = "client") -> str:
        return f"https://127.0.0.1:{self.port}/{path}"

    def stop(self) -> None:
        stop_pid(self.pid)
