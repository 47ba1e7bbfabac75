<section className="confirmation">
  <h1>Thank you!</h1>
  <p>Order #1042 is on its way. A receipt went to your inbox.</p>
  <a href="#orders">Track your order</a>
</section>
