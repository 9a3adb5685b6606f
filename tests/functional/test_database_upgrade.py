"""Older daemon databases are upgraded by starting the service: every revision from 1 to 14."""

import json
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parents[1] / "unit" / "storage" / "fixtures" / "build_migration_fixtures.py"
NOW = "1700000000"


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    out = tmp_path_factory.mktemp("fixtures")
    subprocess.run([sys.executable, str(FIXTURES), str(out), NOW], check=True, capture_output=True, timeout=120)
    return out


def schema(database):
    result = subprocess.run(["sqlite3", str(database), ".schema"], check=True, capture_output=True, timeout=30)
    return result.stdout.decode()


def row_count(database, table):
    with sqlite3.connect(database) as connection:
        return connection.execute(f'select count(*) from "{table}"').fetchone()[0]


@pytest.fixture(scope="module")
def fresh_schema(tmp_path_factory):
    from framework import Node
    node = Node(tmp_path_factory.mktemp("fresh") / "node").start()
    try:
        assert node.terminate() == 0
        return schema(node.data_dir / "vornnet.sqlite")
    finally:
        node.close()


@pytest.mark.parametrize("revision", range(1, 15))
def test_start_upgrades_the_database_keeping_its_rows(make_node, fixtures, fresh_schema, revision):
    node = make_node()
    source = fixtures / f"rev_{revision}"
    settings = node.config_path.read_text()
    shutil.rmtree(node.data_dir)
    shutil.copytree(source / "data", node.data_dir)
    node.config_path.write_text(settings)
    expected = json.loads((source / "expected.json").read_text())
    args = node.start_args()
    args[args.index("--download-dir") + 1] = expected["download_directory"]
    node.start(args=args)
    status = node.rpc("status")["result"]
    assert status["is_running"] is True
    assert node.terminate() == 0

    assert (node.data_dir / "db_revision").read_text().strip() == "15"
    database = node.data_dir / "vornnet.sqlite"
    assert schema(database) == fresh_schema
    for table, rows in expected["tables"].get("vornnet.sqlite", {}).items():
        assert row_count(database, table) == len(rows["rows"]), table
    assert "Upgrading your databases (revision %d to 15)" % revision in node.log_path.read_text()
    assert not list(node.data_dir.glob("rev_*_unmigrated_database*.sqlite"))
