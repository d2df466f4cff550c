#!/usr/bin/env python3
"""An independent AMQP client for tests (pika).

  amqp_publish.py URL EXCHANGE QUEUE publish   < JSON array of message bodies (strings); QUEUE "-": none
  amqp_publish.py URL EXCHANGE QUEUE count      prints the number of ready messages

`publish` first declares the exchange (fanout, durable), the queue (durable) and the
binding, with the same settings as the service, then publishes each body as a persistent
message.
"""
import json
import sys

import pika


def publish(url, exchange, bodies, queue=None):
    """Declares the exchange (and `queue`, bound to it, when given) and publishes each body
    (bytes or text) as a persistent message."""
    connection = pika.BlockingConnection(pika.URLParameters(url))
    try:
        channel = connection.channel()
        channel.exchange_declare(exchange, exchange_type="fanout", durable=True)
        if queue is not None:
            channel.queue_declare(queue, durable=True)
            channel.queue_bind(queue, exchange, routing_key="")
        for body in bodies:
            channel.basic_publish(exchange, "", body if isinstance(body, bytes) else body.encode(),
                                  pika.BasicProperties(delivery_mode=2))
    finally:
        connection.close()


def main():
    url, exchange, queue, command = sys.argv[1:5]
    queue = None if queue == "-" else queue  # "-": the exchange only
    if command == "publish":
        publish(url, exchange, json.load(sys.stdin), queue)
        return
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    if command == "count":
        print(channel.queue_declare(queue, durable=True, passive=True).method.message_count)
    connection.close()


if __name__ == "__main__":
    main()
