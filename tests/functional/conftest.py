import pytest

from framework import Node


@pytest.fixture
def make_node(tmp_path):
    nodes = []

    def make(name="node", **kwargs):
        node = Node(tmp_path / name, **kwargs)
        nodes.append(node)
        return node

    yield make
    for node in nodes:
        node.close()


@pytest.fixture
def node(make_node):
    return make_node().start()
